// SetupDiW: the SetupAPI records and calls that discovery uses, with an owner for the
// device-information list. The declarations themselves come from the platform header.
#pragma once

#include <cstddef>

#include "platform/win32.h"

// The records' sizes as the system declares them (byte-packed on 32-bit Windows).
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == (sizeof(void*) == 8 ? 32 : 28));
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == (sizeof(void*) == 8 ? 8 : 6));
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) == 4);

// cbSize of a detail record: the size of its fixed part.
inline constexpr DWORD DeviceInterfaceDetailFixedSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);

// Owns a device-information list from SetupDiGetClassDevsW.
class TDevInfoList {
 public:
  explicit TDevInfoList(HDEVINFO h) noexcept : h_(h) {}
  ~TDevInfoList() {
    if (valid()) SetupDiDestroyDeviceInfoList(h_);
  }
  TDevInfoList(const TDevInfoList&) = delete;
  TDevInfoList& operator=(const TDevInfoList&) = delete;

  bool valid() const noexcept { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HDEVINFO get() const noexcept { return h_; }

 private:
  HDEVINFO h_;
};
