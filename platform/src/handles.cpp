// The process-wide handle table, CloseHandle and the open-handle count.
#include <shared_mutex>
#include <unordered_map>

#include "internal.h"

namespace plat::detail {
namespace {

// Handle values are small multiples of 4, like the system's; they never take the values of
// the pseudo-handles (-1, -2) or of the predefined registry keys (0x80000000 and up).
constexpr uintptr_t kFirstValue = 4;
constexpr uintptr_t kLastValue = 0x00FFFFFC;

class HandleTable {
 public:
  HANDLE Insert(std::shared_ptr<Object> object) {
    std::unique_lock guard(lock_);
    // Values are handed out in order and reused only after a full turn, so that a stale
    // handle that is closed a second time fails instead of closing a newer object.
    while (entries_.contains(next_)) Advance();
    const uintptr_t value = next_;
    Advance();
    if (object->kind() == Kind::DeviceInfoList) ++deviceInfoLists_;
    else ++handles_;
    entries_.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
  }

  std::shared_ptr<Object> Find(HANDLE handle) {
    std::shared_lock guard(lock_);
    auto it = entries_.find(reinterpret_cast<uintptr_t>(handle));
    return it == entries_.end() ? nullptr : it->second;
  }

  std::shared_ptr<Object> Remove(HANDLE handle, const Kind* kind) {
    std::unique_lock guard(lock_);
    auto it = entries_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == entries_.end()) return nullptr;
    const Kind found = it->second->kind();
    if (kind ? found != *kind : found == Kind::DeviceInfoList) return nullptr;
    std::shared_ptr<Object> object = std::move(it->second);
    entries_.erase(it);
    if (found == Kind::DeviceInfoList) --deviceInfoLists_;
    else --handles_;
    return object;
  }

  uint32_t Handles() {
    std::shared_lock guard(lock_);
    return handles_;
  }
  uint32_t DeviceInfoLists() {
    std::shared_lock guard(lock_);
    return deviceInfoLists_;
  }

 private:
  void Advance() { next_ = next_ >= kLastValue ? kFirstValue : next_ + 4; }

  std::shared_mutex lock_;
  std::unordered_map<uintptr_t, std::shared_ptr<Object>> entries_;
  uintptr_t next_ = kFirstValue;
  uint32_t handles_ = 0;
  uint32_t deviceInfoLists_ = 0;
};

HandleTable& Table() {
  // Never destroyed: handles may still be closed from static destructors of other modules.
  static HandleTable* table = new HandleTable;
  return *table;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<Object> object) { return Table().Insert(std::move(object)); }
std::shared_ptr<Object> FindHandle(HANDLE handle) { return Table().Find(handle); }
std::shared_ptr<Object> RemoveHandle(HANDLE handle, const Kind* kind) {
  return Table().Remove(handle, kind);
}

}  // namespace plat::detail

using namespace plat::detail;

extern "C" {

BOOL WINAPI CloseHandle(HANDLE hObject) {
  // Closing a pseudo-handle (current process, current thread) does nothing and succeeds.
  if (hObject == INVALID_HANDLE_VALUE || hObject == CurrentThreadPseudoHandle()) return TRUE;
  std::shared_ptr<Object> object = RemoveHandle(hObject, nullptr);
  if (!object) return Fail(ERROR_INVALID_HANDLE, FALSE);
  object->Closed();
  return TRUE;
}

uint32_t PlatOpenHandleCount(void) { return Table().Handles(); }
uint32_t PlatOpenDeviceInfoListCount(void) { return Table().DeviceInfoLists(); }

}  // extern "C"
