// The list of ports on Windows: the COM ports that the system has (the
// registry's HARDWARE\DEVICEMAP\SERIALCOMM), each with the friendly name
// that Device Manager shows where SetupAPI gives it. No port is opened.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <setupapi.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "port/port_list.h"
#include "protocol/fixed_values.h"

namespace quendal {
namespace {

// Device Manager's class "Ports (COM & LPT)".
constexpr GUID kPortsClass = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
constexpr const wchar_t* kSerialComm = L"HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr const wchar_t* kPortNameValue = L"PortName";
// Room for a value's name ("\Device\Serial0") or text ("COM12", a
// friendly name); a longer one is passed over.
constexpr DWORD kTextChars = 256;

std::string Utf8(const std::wstring& wide) {
    if (wide.empty()) {
        return {};
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                         nullptr, nullptr);
    if (size <= 0) {
        return {};
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr,
                        nullptr);
    return text;
}

// 12 for "COM12"; 0 for a name of another form.
unsigned ComNumber(const std::wstring& name) {
    if (name.size() < 4 || name.size() > 6 || name.compare(0, 3, L"COM") != 0 || name[3] == L'0' ||
        name.find_first_not_of(L"0123456789", 3) != std::wstring::npos) {
        return 0;
    }
    return static_cast<unsigned>(std::stoul(name.substr(3)));
}

// The text of a registry value of type REG_SZ, whether or not it was
// stored with its terminating zero.
std::wstring Text(const wchar_t* data, DWORD bytes) {
    std::wstring text(data, bytes / sizeof(wchar_t));
    text.erase(std::find(text.begin(), text.end(), L'\0'), text.end());
    return text;
}

// Every port of the ports class present now with its friendly name:
// (port name, friendly name).
std::vector<std::pair<std::wstring, std::wstring>> FriendlyNames() {
    std::vector<std::pair<std::wstring, std::wstring>> names;
    const HDEVINFO set = SetupDiGetClassDevsW(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) {
        return names;
    }
    SP_DEVINFO_DATA device;
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        const HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
        if (key == INVALID_HANDLE_VALUE) {
            continue;
        }
        wchar_t port[kTextChars] = {};
        DWORD type = 0;
        DWORD bytes = sizeof port - sizeof(wchar_t);
        const LONG read = RegQueryValueExW(key, kPortNameValue, nullptr, &type, reinterpret_cast<BYTE*>(port), &bytes);
        RegCloseKey(key);
        if (read != ERROR_SUCCESS || type != REG_SZ) {
            continue;
        }
        wchar_t friendly[kTextChars] = {};
        DWORD friendlyType = 0;
        if (!SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_FRIENDLYNAME, &friendlyType,
                                               reinterpret_cast<BYTE*>(friendly), sizeof friendly - sizeof(wchar_t),
                                               nullptr) ||
            friendlyType != REG_SZ) {
            continue;
        }
        names.emplace_back(Text(port, bytes), std::wstring(friendly));
    }
    SetupDiDestroyDeviceInfoList(set);
    return names;
}

}  // namespace

PortList ListPorts() {
    PortList list;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSerialComm, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return list;
    }
    const auto friendly = FriendlyNames();
    std::vector<std::pair<unsigned, PortInfo>> found;
    for (DWORD i = 0;; ++i) {
        wchar_t device[kTextChars] = {};
        DWORD deviceChars = kTextChars;
        wchar_t port[kTextChars] = {};
        DWORD bytes = sizeof port - sizeof(wchar_t);
        DWORD type = 0;
        const LONG read = RegEnumValueW(key, i, device, &deviceChars, nullptr, &type, reinterpret_cast<BYTE*>(port), &bytes);
        if (read == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (read != ERROR_SUCCESS || type != REG_SZ) {
            continue;  // a name or text too long for a port, or no text at all
        }
        const std::wstring name = Text(port, bytes);
        const unsigned number = ComNumber(name);
        PortInfo info;
        info.name = Utf8(name);
        info.path = Utf8(std::wstring(device, deviceChars));
        info.exists = true;
        info.usable = number >= kFirstComPort && number <= kLastComPort;
        for (const auto& [portName, friendlyName] : friendly) {
            if (portName == name) {
                info.description = Utf8(friendlyName);
            }
        }
        found.emplace_back(number, info);
    }
    RegCloseKey(key);
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& entry : found) {
        list.ports.push_back(std::move(entry.second));
    }
    return list;
}

PortInfo DescribePort(const char* portName) {
    for (PortInfo& port : ListPorts().ports) {
        if (port.name == portName) {
            return port;
        }
    }
    PortInfo port;
    port.name = portName;
    port.path = portName;
    return port;
}

}  // namespace quendal
