// SetupAPI: the device-interface enumeration of start-up, over the backend's interfaces.
#include <new>
#include <vector>

#include "internal.h"

namespace plat::detail {
namespace {

// A snapshot of the interfaces of one class, taken by SetupDiGetClassDevsW.
class DeviceInfoList final : public Object {
 public:
  static constexpr Kind kKind = Kind::DeviceInfoList;
  explicit DeviceInfoList(std::vector<DeviceInterface> snapshot)
      : Object(kKind), interfaces(std::move(snapshot)) {}
  const std::vector<DeviceInterface> interfaces;
};

// The interface record's Reserved field names the interface: its index in the list plus one.
const DeviceInterface* Lookup(const DeviceInfoList& list, const SP_DEVICE_INTERFACE_DATA& data) {
  if (data.Reserved == 0 || data.Reserved > list.interfaces.size()) return nullptr;
  const DeviceInterface& found = list.interfaces[data.Reserved - 1];
  return IsEqualGUID(found.classGuid, data.InterfaceClassGuid) ? &found : nullptr;
}

constexpr DWORD kInterfaceActive = 0x1;  // SPINT_ACTIVE
constexpr DWORD kPathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);

// SetupAPI reports success with a last-error value of 0.
BOOL Succeed() {
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace
}  // namespace plat::detail

using namespace plat::detail;
using plat::DeviceInterface;

extern "C" {

HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* ClassGuid, LPCWSTR Enumerator, HWND,
                                     DWORD Flags) {
  // Only device interfaces of one class are part of this subset; the backend's interfaces
  // are the present ones.
  if (!ClassGuid || Enumerator || (Flags & DIGCF_DEVICEINTERFACE) == 0 ||
      (Flags & (DIGCF_ALLCLASSES | DIGCF_PROFILE)) != 0)
    return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  GUID wanted;
  if (!PlatSafeLoad(ClassGuid, wanted)) return Fail(ERROR_NOACCESS, INVALID_HANDLE_VALUE);
  try {
    std::vector<DeviceInterface> matching;
    for (DeviceInterface& iface : plat::Backend().Interfaces())
      if (IsEqualGUID(iface.classGuid, wanted)) matching.push_back(std::move(iface));
    HDEVINFO list = InsertHandle(std::make_shared<DeviceInfoList>(std::move(matching)));
    SetLastError(ERROR_SUCCESS);
    return list;
  } catch (const std::bad_alloc&) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY, INVALID_HANDLE_VALUE);
  }
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
  auto list = Find<DeviceInfoList>(DeviceInfoSet);
  if (!list) return Fail(ERROR_INVALID_HANDLE, FALSE);
  // Interfaces of one device (a device-information record) are not part of this subset.
  if (DeviceInfoData || !InterfaceClassGuid || !DeviceInterfaceData)
    return Fail(ERROR_INVALID_PARAMETER, FALSE);
  SP_DEVICE_INTERFACE_DATA data;
  GUID wanted;
  if (!PlatSafeLoad(DeviceInterfaceData, data) || !PlatSafeLoad(InterfaceClassGuid, wanted))
    return Fail(ERROR_INVALID_USER_BUFFER, FALSE);
  if (data.cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return Fail(ERROR_INVALID_USER_BUFFER, FALSE);

  DWORD seen = 0;
  for (size_t i = 0; i < list->interfaces.size(); ++i) {
    if (!IsEqualGUID(list->interfaces[i].classGuid, wanted)) continue;
    if (seen++ != MemberIndex) continue;
    data.InterfaceClassGuid = wanted;
    data.Flags = kInterfaceActive;
    data.Reserved = i + 1;
    if (!PlatSafeStore(DeviceInterfaceData, data)) return Fail(ERROR_INVALID_USER_BUFFER, FALSE);
    return Succeed();
  }
  return Fail(ERROR_NO_MORE_ITEMS, FALSE);
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(
    HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
    PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
    DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize, PSP_DEVINFO_DATA DeviceInfoData) {
  auto list = Find<DeviceInfoList>(DeviceInfoSet);
  if (!list) return Fail(ERROR_INVALID_HANDLE, FALSE);
  if (!DeviceInterfaceData || DeviceInfoData) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  SP_DEVICE_INTERFACE_DATA data;
  if (!PlatSafeLoad(DeviceInterfaceData, data) || data.cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
    return Fail(ERROR_INVALID_USER_BUFFER, FALSE);
  // Without a record the size must be 0 (a size query); with one, it must hold at least the
  // fixed part and carry the fixed part's size.
  if (!DeviceInterfaceDetailData) {
    if (DeviceInterfaceDetailDataSize != 0) return Fail(ERROR_INVALID_USER_BUFFER, FALSE);
  } else {
    DWORD cbSize = 0;
    if (DeviceInterfaceDetailDataSize < kPathOffset + sizeof(WCHAR) ||
        !PlatSafeLoad(&DeviceInterfaceDetailData->cbSize, cbSize) ||
        cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
      return Fail(ERROR_INVALID_USER_BUFFER, FALSE);
  }
  const DeviceInterface* iface = Lookup(*list, data);
  if (!iface) return Fail(ERROR_INVALID_PARAMETER, FALSE);

  const size_t pathBytes = (iface->path.size() + 1) * sizeof(WCHAR);  // with its NUL
  const auto required = static_cast<DWORD>(kPathOffset + pathBytes);
  // Fault of the simulated machine: the interface reports no size (as one that has just
  // disappeared can).
  const DWORD reported = iface->detailSizeZero ? 0 : required;
  if (RequiredSize && !PlatSafeStore(RequiredSize, reported))
    return Fail(ERROR_INVALID_USER_BUFFER, FALSE);
  if (!DeviceInterfaceDetailData || DeviceInterfaceDetailDataSize < required)
    return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
  // Fault of the simulated machine: the interface is gone by the time its path is read.
  if (iface->detailQueryFails) return Fail(ERROR_NO_SUCH_DEVICE, FALSE);

  auto* path = reinterpret_cast<uint8_t*>(DeviceInterfaceDetailData) + kPathOffset;
  if (!PlatSafeWrite(path, iface->path.c_str(), pathBytes))
    return Fail(ERROR_INVALID_USER_BUFFER, FALSE);
  return Succeed();
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
  const Kind kind = Kind::DeviceInfoList;
  if (!RemoveHandle(DeviceInfoSet, &kind)) return Fail(ERROR_INVALID_HANDLE, FALSE);
  return Succeed();
}

}  // extern "C"
