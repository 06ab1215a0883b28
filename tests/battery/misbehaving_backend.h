// The simulated device with one firmware bug: every call goes to the simulated backend, except
// what `misbehaviour` changes, the way a device that gets one thing wrong looks from the host.
#pragma once

#include "backend.h"
#include "device_model.h"

#include <functional>
#include <memory>
#include <optional>

struct ControlCall {
    WINUSB_SETUP_PACKET setup;
    PUCHAR buffer;
    PULONG transferred;
};

class MisbehavingBackend final : public UsbBackend {
  public:
    // Given a control call, returns its outcome instead of the device's, or nullopt to let the
    // device answer; `after` may then change the answer (a descriptor's bytes).
    std::function<std::optional<BOOL>(const ControlCall &)> control;
    std::function<void(const ControlCall &)> after;
    // Writes that the device acknowledges and drops, as a device does with a packet whose toggle
    // says it is a repeat.
    int dropWrites = 0;

    explicit MisbehavingBackend(const SimulatedDeviceSettings &settings)
        : inner_(CreateSimulatedBackend(settings)) {}

    HDEVINFO SetupDiGetClassDevsW(const GUID *g, PCWSTR e, HWND p, DWORD f) override {
        return inner_->SetupDiGetClassDevsW(g, e, p, f);
    }
    BOOL SetupDiEnumDeviceInfo(HDEVINFO s, DWORD i, PSP_DEVINFO_DATA d) override {
        return inner_->SetupDiEnumDeviceInfo(s, i, d);
    }
    BOOL SetupDiEnumDeviceInterfaces(HDEVINFO s, PSP_DEVINFO_DATA d, const GUID *g, DWORD i,
                                     PSP_DEVICE_INTERFACE_DATA data) override {
        return inner_->SetupDiEnumDeviceInterfaces(s, d, g, i, data);
    }
    BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO s, PSP_DEVICE_INTERFACE_DATA i,
                                          PSP_DEVICE_INTERFACE_DETAIL_DATA_W d, DWORD size,
                                          PDWORD required, PSP_DEVINFO_DATA info) override {
        return inner_->SetupDiGetDeviceInterfaceDetailW(s, i, d, size, required, info);
    }
    BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO s, PSP_DEVINFO_DATA d, DWORD p, PDWORD t,
                                           PBYTE b, DWORD size, PDWORD required) override {
        return inner_->SetupDiGetDeviceRegistryPropertyW(s, d, p, t, b, size, required);
    }
    BOOL SetupDiDestroyDeviceInfoList(HDEVINFO s) override {
        return inner_->SetupDiDestroyDeviceInfoList(s);
    }
    HANDLE CreateFileW(LPCWSTR path, DWORD a, DWORD s, LPSECURITY_ATTRIBUTES sa, DWORD c, DWORD f,
                       HANDLE t) override {
        return inner_->CreateFileW(path, a, s, sa, c, f, t);
    }
    BOOL CloseHandle(HANDLE h) override { return inner_->CloseHandle(h); }
    HLOCAL LocalAlloc(UINT f, SIZE_T b) override { return inner_->LocalAlloc(f, b); }
    HLOCAL LocalFree(HLOCAL b) override { return inner_->LocalFree(b); }
    HANDLE CreateEventW(LPSECURITY_ATTRIBUTES s, BOOL m, BOOL i, LPCWSTR n) override {
        return inner_->CreateEventW(s, m, i, n);
    }
    BOOL SetEvent(HANDLE e) override { return inner_->SetEvent(e); }
    BOOL ResetEvent(HANDLE e) override { return inner_->ResetEvent(e); }
    DWORD WaitForSingleObject(HANDLE h, DWORD ms) override {
        return inner_->WaitForSingleObject(h, ms);
    }
    BOOL WinUsb_Initialize(HANDLE d, WINUSB_INTERFACE_HANDLE *i) override {
        return inner_->WinUsb_Initialize(d, i);
    }
    BOOL WinUsb_Free(WINUSB_INTERFACE_HANDLE i) override { return inner_->WinUsb_Free(i); }
    BOOL WinUsb_QueryDeviceInformation(WINUSB_INTERFACE_HANDLE i, ULONG t, PULONG l,
                                       void *b) override {
        return inner_->WinUsb_QueryDeviceInformation(i, t, l, b);
    }
    BOOL WinUsb_QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE i, UCHAR a,
                                       PUSB_INTERFACE_DESCRIPTOR d) override {
        return inner_->WinUsb_QueryInterfaceSettings(i, a, d);
    }
    BOOL WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE i, UCHAR a, UCHAR p,
                          PWINUSB_PIPE_INFORMATION info) override {
        return inner_->WinUsb_QueryPipe(i, a, p, info);
    }
    BOOL WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE i, UCHAR p, ULONG t, ULONG l,
                              void *v) override {
        return inner_->WinUsb_SetPipePolicy(i, p, t, l, v);
    }
    BOOL WinUsb_GetPipePolicy(WINUSB_INTERFACE_HANDLE i, UCHAR p, ULONG t, PULONG l,
                              void *v) override {
        return inner_->WinUsb_GetPipePolicy(i, p, t, l, v);
    }
    BOOL WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE i, WINUSB_SETUP_PACKET s, PUCHAR b, ULONG l,
                                PULONG t, LPOVERLAPPED o) override {
        const ControlCall call{s, b, t};
        if (control) {
            if (const std::optional<BOOL> own = control(call)) {
                return *own;
            }
        }
        const BOOL done = inner_->WinUsb_ControlTransfer(i, s, b, l, t, o);
        if (done && after) {
            after(call);
        }
        return done;
    }
    BOOL WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE i, UCHAR p, PUCHAR b, ULONG l, PULONG t,
                          LPOVERLAPPED o) override {
        if (dropWrites > 0 && o == nullptr) {
            --dropWrites;
            *t = l;
            return TRUE;
        }
        return inner_->WinUsb_WritePipe(i, p, b, l, t, o);
    }
    BOOL WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE i, UCHAR p, PUCHAR b, ULONG l, PULONG t,
                         LPOVERLAPPED o) override {
        return inner_->WinUsb_ReadPipe(i, p, b, l, t, o);
    }
    BOOL WinUsb_GetOverlappedResult(WINUSB_INTERFACE_HANDLE i, LPOVERLAPPED o, LPDWORD t,
                                    BOOL w) override {
        return inner_->WinUsb_GetOverlappedResult(i, o, t, w);
    }
    BOOL WinUsb_AbortPipe(WINUSB_INTERFACE_HANDLE i, UCHAR p) override {
        return inner_->WinUsb_AbortPipe(i, p);
    }
    BOOL WinUsb_ResetPipe(WINUSB_INTERFACE_HANDLE i, UCHAR p) override {
        return inner_->WinUsb_ResetPipe(i, p);
    }

  private:
    std::unique_ptr<UsbBackend> inner_;
};
