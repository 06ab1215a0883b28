#include "device_sets.h"

#include "wide_string.h"

#include <libusb.h>

using LibusbSession::DeviceName;
using LibusbSession::DevicePathOf;
using LibusbSession::HintAtUdevRule;
using LibusbSession::TakeSnapshot;

namespace {

// Records name their member by index + 1 in Reserved, so a zeroed record names none.
bool IsMemberReference(const InfoSet &set, ULONG_PTR reserved) {
    return reserved >= 1 && reserved <= set.members.size();
}

void FillDeviceInfo(const InfoSet &set, size_t member, PSP_DEVINFO_DATA deviceInfo) {
    deviceInfo->ClassGuid = set.classGuid;
    deviceInfo->DevInst = DWORD(member + 1);
    deviceInfo->Reserved = member + 1;
}

} // namespace

HDEVINFO LibusbDeviceSets::SetupDiGetClassDevsW(const GUID *classGuid, DWORD flags) {
    if (classGuid == nullptr || (flags & DIGCF_DEVICEINTERFACE) == 0) {
        Platform::SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto set = std::make_unique<InfoSet>();
    set->classGuid = *classGuid;
    if (!TakeSnapshot(&set->snapshot)) {
        return INVALID_HANDLE_VALUE;
    }
    const std::string guidText = GuidText(*classGuid, GuidLetters::Lower);
    std::string firstDenied;
    size_t deniedCount = 0;
    for (size_t index = 0; index < set->snapshot.count; ++index) {
        libusb_device *device = set->snapshot.Device(index);
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS) {
            continue;
        }
        const LibusbProbe::Verdict verdict =
            classifier_.Classify(device, descriptor, guidText).verdict;
        if (verdict == LibusbProbe::Verdict::NoAccess && deniedCount++ == 0) {
            firstDenied = DeviceName(device, descriptor);
        }
        if (verdict == LibusbProbe::Verdict::InClass) {
            set->members.push_back({device, DevicePathOf(device, descriptor, guidText)});
        }
    }
    // Without access the descriptors stay unread, so the wanted device may be among these.
    if (set->members.empty() && deniedCount != 0) {
        const std::string others =
            deniedCount > 1 ? " and " + std::to_string(deniedCount - 1) + " more" : "";
        HintAtUdevRule(firstDenied + others + " could not be checked for the interface class " +
                       guidText);
    }
    return sets_.Add(std::move(set));
}

BOOL LibusbDeviceSets::SetupDiEnumDeviceInfo(HDEVINFO set, DWORD memberIndex,
                                             PSP_DEVINFO_DATA deviceInfo) {
    const InfoSet *infoSet = FindSet(set);
    if (infoSet == nullptr) {
        return FALSE;
    }
    if (memberIndex >= infoSet->members.size()) {
        Platform::SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    FillDeviceInfo(*infoSet, memberIndex, deviceInfo);
    return TRUE;
}

BOOL LibusbDeviceSets::SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo,
                                                   const GUID *classGuid, DWORD memberIndex,
                                                   PSP_DEVICE_INTERFACE_DATA interfaceData) {
    const InfoSet *infoSet = FindSet(set);
    if (infoSet == nullptr) {
        return FALSE;
    }
    size_t member = memberIndex;
    if (deviceInfo != nullptr) {
        if (!IsMemberReference(*infoSet, deviceInfo->Reserved)) {
            Platform::SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        member = memberIndex == 0 ? deviceInfo->Reserved - 1 : infoSet->members.size();
    }
    if (!SameGuid(*classGuid, infoSet->classGuid) || member >= infoSet->members.size()) {
        Platform::SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    interfaceData->InterfaceClassGuid = infoSet->classGuid;
    interfaceData->Flags = SPINT_ACTIVE;
    interfaceData->Reserved = member + 1;
    return TRUE;
}

BOOL LibusbDeviceSets::SetupDiGetDeviceInterfaceDetailW(HDEVINFO set,
                                                        PSP_DEVICE_INTERFACE_DATA interfaceData,
                                                        PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                                                        DWORD detailSize, PDWORD requiredSize,
                                                        PSP_DEVINFO_DATA deviceInfo) {
    const InfoSet *infoSet = FindSet(set);
    if (infoSet == nullptr) {
        return FALSE;
    }
    if (!IsMemberReference(*infoSet, interfaceData->Reserved)) {
        Platform::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const size_t member = interfaceData->Reserved - 1;
    if (!WriteInterfaceDetail(infoSet->members[member].path, detail, detailSize, requiredSize)) {
        return FALSE;
    }
    if (deviceInfo != nullptr) {
        FillDeviceInfo(*infoSet, member, deviceInfo);
    }
    return TRUE;
}

BOOL LibusbDeviceSets::SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    return sets_.Remove(set) ? TRUE : FALSE;
}

InfoSet *LibusbDeviceSets::FindSet(HDEVINFO set) {
    std::unique_ptr<InfoSet> *found = sets_.Find(set);
    return found ? found->get() : nullptr;
}
