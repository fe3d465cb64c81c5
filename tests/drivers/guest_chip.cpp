// One USB serial chip of the kind technicians buy, emulated inside the
// driver tests' guest: a USB gadget made through configfs with the chip's
// vendor and product, one FunctionFS function with the chip's endpoints,
// bound to one of dummy_hcd's device controllers, where the kernel's own
// driver for the chip (ch341, cp210x, pl2303) takes it as /dev/ttyUSBn.
//
//   guest-chip CHIP UDC [paced]
//
// CHIP is ch341, cp210x, pl2303 or pl2303g (the G type); UDC the device
// controller, e.g. dummy_udc.1. The program answers the vendor and class
// requests the driver sends (at probe, open, set_termios, tiocmset, close)
// as the chip would, keeping what the driver wrote in the chip's registers,
// and relays the data: what the driver sends goes to a pseudo-terminal on
// which the simulated panel runs, what the panel sends goes back to the
// driver. With "paced", what the driver sends leaves through a transmit
// buffer of the chip's size at the rate the driver set.
//
// Every request and every packet of data the driver sends is appended to
// /run/chips/CHIP.record, one a line (times in microseconds of
// CLOCK_MONOTONIC, numbers in hexadecimal):
//   c TIME:TYPE:REQUEST:VALUE:INDEX:DATA   a control request and its data
//                                          (what the driver wrote, or the
//                                          chip's answer; "-" when stalled)
//   b TIME:LENGTH                          a packet of data from the driver
//   x TIME:COUNT                           bytes that left at other settings
//                                          than they came under (paced)
// Once the gadget is bound, /run/chips/CHIP names the far end, the
// pseudo-terminal's device.
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr const char* kGadgets = "/sys/kernel/config/usb_gadget";
constexpr const char* kRecords = "/run/chips";
// The chip's transmit buffer, paced at the line's rate.
constexpr std::size_t kTransmitBuffer = 128;
constexpr auto kRetry = 10ms;

struct Chip {
    const char* name;
    std::uint16_t vendor, product, device;  // idVendor, idProduct, bcdDevice
    std::uint16_t bulkPacket;
    bool interruptFirst;  // the interrupt endpoint before the bulk ones
};

constexpr Chip kChips[] = {
    {"ch341", 0x1a86, 0x7523, 0x0264, 32, false},   // CH340
    {"cp210x", 0x10c4, 0xea60, 0x0100, 64, false},  // CP2102: no interrupt endpoint
    {"pl2303", 0x067b, 0x2303, 0x0300, 64, true},   // answers the HX status read
    {"pl2303g", 0x067b, 0x2303, 0x0400, 64, true},  // the G type: stalls it
};

// --- the record ---------------------------------------------------------------

int record_fd = -1;

std::uint64_t Now() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000u + static_cast<std::uint64_t>(t.tv_nsec) / 1000u;
}

std::string Hex(const std::uint8_t* data, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// One line, written whole (O_APPEND).
void Record(const std::string& line) {
    const std::string whole = line + "\n";
    (void)!::write(record_fd, whole.data(), whole.size());
}

void Say(const std::string& what) {
    const std::string whole = "@@ boot " + what + "\n";
    (void)!::write(STDOUT_FILENO, whole.data(), whole.size());
}

bool WriteFile(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool done = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return done;
}

// --- the line: its settings, the transmit buffer -------------------------------

class Line {
public:
    explicit Line(bool paced) : paced_(paced) {}

    // The rate and character the driver set, as the chip decoded them.
    void Set(double baud, double bitsPerCharacter) {
        std::lock_guard<std::mutex> lock(mutex_);
        const double before = baud_, beforeBits = bits_;
        if (baud > 0) {
            baud_ = baud;
        }
        if (bitsPerCharacter > 0) {
            bits_ = bitsPerCharacter;
        }
        if (baud_ != before || bits_ != beforeBits) {
            ++settings_;
        }
    }

    // Waits until the buffer has room for a packet.
    void WaitRoom(std::size_t packet) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !paced_ || buffer_.size() + packet <= kTransmitBuffer; });
    }

    std::size_t Queued() {
        std::lock_guard<std::mutex> lock(mutex_);
        return buffer_.size();
    }

    void Put(const std::uint8_t* data, std::size_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        buffer_.insert(buffer_.end(), data, data + n);
        settingsOf_.insert(settingsOf_.end(), n, settings_);
        changed_.notify_all();
    }

    // The transmitter: the buffer's bytes to the far end, at the line's
    // rate when paced, at once when not. Bytes that leave at other
    // settings than those they came under (the driver set the chip anew
    // while they waited in its buffer) are recorded: "x TIME:COUNT".
    [[noreturn]] void Transmit(int far) {
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            std::vector<std::uint8_t> out;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return !buffer_.empty(); });
                const auto now = std::chrono::steady_clock::now();
                if (!paced_) {
                    out.assign(buffer_.begin(), buffer_.end());
                } else {
                    if (next < now) {
                        next = now;
                    }
                    lock.unlock();
                    std::this_thread::sleep_until(next);
                    lock.lock();
                    // One character, and those whose time has also come.
                    const auto character = std::chrono::duration<double>(bits_ / baud_);
                    std::size_t n = 1;
                    const auto late = std::chrono::steady_clock::now() - next;
                    n += static_cast<std::size_t>(std::chrono::duration<double>(late) / character);
                    n = std::min(n, buffer_.size());
                    out.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
                    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(character * n);
                }
                const auto sent = static_cast<std::ptrdiff_t>(out.size());
                const auto changed = std::count_if(settingsOf_.begin(), settingsOf_.begin() + sent,
                                                   [&](unsigned s) { return s != settings_; });
                if (changed > 0) {
                    Record("x" + std::to_string(Now()) + ":" + std::to_string(changed));
                }
                buffer_.erase(buffer_.begin(), buffer_.begin() + sent);
                settingsOf_.erase(settingsOf_.begin(), settingsOf_.begin() + sent);
                changed_.notify_all();
            }
            // The far end not reading: the bytes are lost, as on a wire.
            (void)!::write(far, out.data(), out.size());
        }
    }

private:
    const bool paced_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::uint8_t> buffer_;
    std::deque<unsigned> settingsOf_;  // each byte's settings, by number
    unsigned settings_ = 0;
    double baud_ = 9600;
    double bits_ = 10;
};

// --- the chips' requests ---------------------------------------------------------

struct Setup {
    std::uint8_t type, request;
    std::uint16_t value, index, length;
};

// The chip's state and its answers; an empty optional answer stalls.
class Registers {
public:
    Registers(const Chip& chip, Line& line) : line_(line) {
        name_ = chip.name;
        if (name_ == "ch341") {
            ch341_[0x06] = 0xff;  // modem status, inverted: no input line up
            ch341_[0x07] = 0xee;
        }
    }

    // The answer to a request from the chip to the driver; false: stall.
    bool Answer(const Setup& s, std::vector<std::uint8_t>& out) {
        out.assign(s.length, 0);
        if (name_ == "ch341") {
            if (s.request == 0x5f) {  // the chip's version
                Fill(out, {0x31, 0x00});
            } else if (s.request == 0x95) {  // two registers
                Fill(out, {ch341_[s.value & 0xff], ch341_[s.value >> 8]});
            }
        } else if (name_ == "cp210x") {
            if (s.request == 0xff && s.value == 0x370b) {  // the part number: CP2102
                Fill(out, {0x02});
            } else if (s.request == 0x10) {  // the communication status: the bytes still to go
                const std::uint32_t queued = static_cast<std::uint32_t>(line_.Queued());
                if (out.size() >= 16) {
                    std::memcpy(out.data() + 12, &queued, 4);
                }
            } else if (s.request == 0x08) {  // modem status: DTR and RTS as set
                Fill(out, {static_cast<std::uint8_t>(cp210xLines_)});
            } else if (const auto it = cp210xGets_.find(s.request); it != cp210xGets_.end()) {
                const auto got = cp210x_.find(it->second);
                if (got != cp210x_.end()) {
                    Fill(out, got->second);
                }
            }
        } else {
            if (s.type == 0xc0 && s.request == 0x01) {  // vendor read
                if (s.value == 0x8080 && name_ == "pl2303g") {
                    return false;  // no HX status: the G type
                }
                Fill(out, {pl2303_[s.value & 0xff7f]});
            } else if (s.type == 0xc0 && s.request == 0x81) {  // the G type's register read
                Fill(out, {pl2303_[s.value]});
            } else if (s.type == 0xa1 && s.request == 0x21) {  // GET_LINE_REQUEST
                Fill(out, pl2303Line_);
            }
        }
        return true;
    }

    // What the driver wrote to the chip.
    void Take(const Setup& s, const std::vector<std::uint8_t>& data) {
        if (name_ == "ch341") {
            if (s.request == 0x9a) {  // two registers
                ch341_[s.value & 0xff] = static_cast<std::uint8_t>(s.index & 0xff);
                ch341_[s.value >> 8] = static_cast<std::uint8_t>(s.index >> 8);
                const unsigned prescaler = ch341_[0x12] & 3, factor = (ch341_[0x12] >> 2) & 1;
                const unsigned divisor = 256u - ch341_[0x13];
                const double baud = 48e6 / static_cast<double>((1u << (12 - 3 * prescaler - factor)) * divisor);
                const unsigned lcr = ch341_[0x18];
                line_.Set(baud, 1 + 5 + (lcr & 3) + ((lcr & 0x08) ? 1 : 0) + ((lcr & 0x04) ? 2 : 1));
            }
        } else if (name_ == "cp210x") {
            if (s.request == 0x03) {  // SET_LINE_CTL: the value itself
                cp210x_[0x03] = {static_cast<std::uint8_t>(s.value & 0xff), static_cast<std::uint8_t>(s.value >> 8)};
                const unsigned stop = s.value & 0x0f, parity = (s.value >> 4) & 0x0f, bits = s.value >> 8;
                line_.Set(0, 1 + bits + (parity ? 1 : 0) + (stop == 0 ? 1 : stop == 1 ? 1.5 : 2));
            } else if (s.request == 0x07) {  // SET_MHS: the masked lines
                const unsigned mask = s.value >> 8;
                cp210xLines_ = (cp210xLines_ & ~mask) | (s.value & mask & 0x03);
            } else if (s.request == 0x1e && data.size() >= 4) {  // SET_BAUDRATE
                cp210x_[0x1e] = data;
                std::uint32_t baud = 0;
                std::memcpy(&baud, data.data(), 4);
                line_.Set(baud, 0);
            } else {
                cp210x_[s.request] = data;
            }
        } else {
            if (s.type == 0x40 && (s.request == 0x01 || s.request == 0x80)) {  // vendor writes
                pl2303_[s.value] = static_cast<std::uint8_t>(s.index);
            } else if (s.type == 0x21 && s.request == 0x20 && data.size() >= 7) {  // SET_LINE_REQUEST
                pl2303Line_ = data;
                std::uint32_t baud = 0;
                std::memcpy(&baud, data.data(), 4);
                if (data[3] & 0x80) {  // a divisor: 12 MHz x 32 / (mantissa x 4^exponent)
                    const unsigned mantissa = data[0] | ((data[1] & 1u) << 8), exponent = data[1] >> 1;
                    baud = static_cast<std::uint32_t>(384e6 / (std::max(1u, mantissa) << (2 * exponent)));
                }
                line_.Set(baud, 1 + data[6] + (data[5] ? 1 : 0) + (data[4] == 0 ? 1 : data[4] == 1 ? 1.5 : 2));
            }
        }
    }

private:
    static void Fill(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& from) {
        for (std::size_t i = 0; i < out.size() && i < from.size(); ++i) {
            out[i] = from[i];
        }
    }

    Line& line_;
    std::string name_;
    std::map<unsigned, std::uint8_t> ch341_, pl2303_;
    // cp210x: what each SET_ request wrote, read back by its GET_ request.
    std::map<unsigned, std::vector<std::uint8_t>> cp210x_;
    const std::map<unsigned, unsigned> cp210xGets_ = {{0x04, 0x03}, {0x1d, 0x1e}, {0x14, 0x13}, {0x0e, 0x19}, {0x0c, 0x0b}};
    unsigned cp210xLines_ = 0;
    std::vector<std::uint8_t> pl2303Line_ = std::vector<std::uint8_t>(7, 0);
};

// --- FunctionFS --------------------------------------------------------------------

template <typename T>
void Append(std::vector<std::uint8_t>& out, const T& value) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof value);
}

std::vector<std::uint8_t> Descriptors(const Chip& chip) {
    std::vector<usb_endpoint_descriptor_no_audio> endpoints;
    const auto endpoint = [](std::uint8_t address, std::uint8_t attributes, std::uint16_t packet, std::uint8_t interval) {
        usb_endpoint_descriptor_no_audio e{};
        e.bLength = sizeof e;
        e.bDescriptorType = USB_DT_ENDPOINT;
        e.bEndpointAddress = address;
        e.bmAttributes = attributes;
        e.wMaxPacketSize = packet;
        e.bInterval = interval;
        return e;
    };
    const bool interrupt = std::string(chip.name) != "cp210x";
    if (interrupt && chip.interruptFirst) {
        endpoints.push_back(endpoint(USB_DIR_IN | 1, USB_ENDPOINT_XFER_INT, 10, 1));
    }
    endpoints.push_back(endpoint(USB_DIR_OUT | 2, USB_ENDPOINT_XFER_BULK, chip.bulkPacket, 0));
    endpoints.push_back(endpoint(USB_DIR_IN | 3, USB_ENDPOINT_XFER_BULK, chip.bulkPacket, 0));
    if (interrupt && !chip.interruptFirst) {
        endpoints.push_back(endpoint(USB_DIR_IN | 1, USB_ENDPOINT_XFER_INT, 8, 1));
    }
    usb_interface_descriptor interface{};
    interface.bLength = sizeof interface;
    interface.bDescriptorType = USB_DT_INTERFACE;
    interface.bNumEndpoints = static_cast<std::uint8_t>(endpoints.size());
    interface.bInterfaceClass = USB_CLASS_VENDOR_SPEC;

    std::vector<std::uint8_t> out;
    usb_functionfs_descs_head_v2 head{};
    head.magic = FUNCTIONFS_DESCRIPTORS_MAGIC_V2;
    head.flags = FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_ALL_CTRL_RECIP;
    Append(out, head);
    Append(out, static_cast<std::uint32_t>(1 + endpoints.size()));  // fs_count
    Append(out, interface);
    for (const auto& e : endpoints) {
        Append(out, e);
    }
    const auto length = static_cast<std::uint32_t>(out.size());
    std::memcpy(out.data() + offsetof(usb_functionfs_descs_head_v2, length), &length, 4);
    return out;
}

std::vector<std::uint8_t> Strings() {
    usb_functionfs_strings_head head{};
    head.magic = FUNCTIONFS_STRINGS_MAGIC;
    head.length = sizeof head;
    head.str_count = 0;
    head.lang_count = 0;
    std::vector<std::uint8_t> out;
    Append(out, head);
    return out;
}

// The gadget through configfs, the function mounted; the endpoint files' directory.
bool MakeGadget(const Chip& chip, std::string& functionfs) {
    const std::string gadget = std::string(kGadgets) + "/" + chip.name;
    const auto hex = [](unsigned v) {
        char text[8];
        std::snprintf(text, sizeof text, "0x%04x", v);
        return std::string(text);
    };
    ::mkdir(gadget.c_str(), 0755);
    ::mkdir((gadget + "/strings/0x409").c_str(), 0755);
    ::mkdir((gadget + "/configs/c.1").c_str(), 0755);
    ::mkdir((gadget + "/functions/ffs." + chip.name).c_str(), 0755);
    bool done = WriteFile(gadget + "/idVendor", hex(chip.vendor)) && WriteFile(gadget + "/idProduct", hex(chip.product)) &&
                WriteFile(gadget + "/bcdDevice", hex(chip.device)) &&
                WriteFile(gadget + "/strings/0x409/product", std::string("USB serial ") + chip.name) &&
                WriteFile(gadget + "/configs/c.1/MaxPower", "100");
    const std::string link = gadget + "/configs/c.1/ffs." + chip.name;
    done = done && (::symlink((gadget + "/functions/ffs." + chip.name).c_str(), link.c_str()) == 0 || errno == EEXIST);
    functionfs = std::string("/dev/ffs-") + chip.name;
    ::mkdir(functionfs.c_str(), 0755);
    done = done && ::mount(chip.name, functionfs.c_str(), "functionfs", 0, nullptr) == 0;
    return done;
}

// The tty the driver made for the gadget on `udc` (dummy_udc.N is on dummy_hcd.N).
std::string FindTty(const std::string& udc) {
    const std::string bus = "/dummy_hcd." + udc.substr(udc.rfind('.') + 1) + "/";
    for (int n = 0; n < 16; ++n) {
        const std::string name = "ttyUSB" + std::to_string(n);
        char* where = ::realpath(("/sys/bus/usb-serial/devices/" + name).c_str(), nullptr);
        if (where != nullptr) {
            const bool ours = std::string(where).find(bus) != std::string::npos;
            ::free(where);
            if (ours) {
                return "/dev/" + name;
            }
        }
    }
    return "";
}

// --- the data ----------------------------------------------------------------------

// Packets from the driver into the transmit buffer.
[[noreturn]] void FromDriver(int ep, Line& line, std::size_t packet) {
    std::vector<std::uint8_t> buffer(packet);
    for (;;) {
        line.WaitRoom(packet);
        const ssize_t n = ::read(ep, buffer.data(), buffer.size());
        if (n <= 0) {
            std::this_thread::sleep_for(kRetry);  // not configured, or unbound: waits
            continue;
        }
        Record("b" + std::to_string(Now()) + ":" + std::to_string(n));
        line.Put(buffer.data(), static_cast<std::size_t>(n));
    }
}

// What the far end sends, to the driver.
[[noreturn]] void ToDriver(int ep, int far, std::size_t packet) {
    std::vector<std::uint8_t> buffer(packet);
    for (;;) {
        pollfd p{far, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) {
            continue;
        }
        const ssize_t n = ::read(far, buffer.data(), buffer.size());
        if (n <= 0) {
            std::this_thread::sleep_for(kRetry);
            continue;
        }
        // Unbound while it waited: the bytes are lost, as in a chip pulled out.
        (void)!::write(ep, buffer.data(), static_cast<std::size_t>(n));
    }
}

// The control requests, one after the other, as long as the program runs.
[[noreturn]] void Control(int ep0, Registers& registers) {
    for (;;) {
        usb_functionfs_event events[4];
        const ssize_t n = ::read(ep0, events, sizeof events);
        if (n <= 0) {
            std::this_thread::sleep_for(kRetry);
            continue;
        }
        for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof events[0]; ++i) {
            if (events[i].type != FUNCTIONFS_SETUP) {
                continue;
            }
            const usb_ctrlrequest& c = events[i].u.setup;
            const Setup s{c.bRequestType, c.bRequest, c.wValue, c.wIndex, c.wLength};
            char head[64];
            std::snprintf(head, sizeof head, "c%llu:%02x:%02x:%04x:%04x:", static_cast<unsigned long long>(Now()),
                          s.type, s.request, s.value, s.index);
            std::vector<std::uint8_t> data;
            if (s.type & USB_DIR_IN) {
                if (registers.Answer(s, data)) {
                    (void)!::write(ep0, data.data(), data.size());
                    Record(head + Hex(data.data(), data.size()));
                } else {
                    (void)!::read(ep0, nullptr, 0);  // the wrong way: a stall
                    Record(std::string(head) + "-");
                }
            } else {
                data.resize(s.length);
                const ssize_t got = ::read(ep0, data.data(), data.size());
                data.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
                Record(head + Hex(data.data(), data.size()));
                registers.Take(s, data);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Chip* chip = nullptr;
    for (const Chip& c : kChips) {
        if (argc >= 3 && std::strcmp(argv[1], c.name) == 0) {
            chip = &c;
        }
    }
    const bool paced = argc == 4 && std::strcmp(argv[3], "paced") == 0;
    if (chip == nullptr || (argc == 4 && !paced) || argc > 4) {
        std::fprintf(stderr, "usage: %s ch341|cp210x|pl2303|pl2303g UDC [paced]\n", argv[0]);
        return 2;
    }
    const std::string name = chip->name, udc = argv[2];
    ::mkdir(kRecords, 0755);
    record_fd = ::open((std::string(kRecords) + "/" + name + ".record").c_str(),
                       O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    std::string functionfs;
    if (record_fd < 0 || !MakeGadget(*chip, functionfs)) {
        Say("failed chip=" + name + " step=gadget errno=" + std::to_string(errno));
        return 1;
    }
    const int ep0 = ::open((functionfs + "/ep0").c_str(), O_RDWR | O_CLOEXEC);
    const std::vector<std::uint8_t> descriptors = Descriptors(*chip), strings = Strings();
    if (ep0 < 0 || ::write(ep0, descriptors.data(), descriptors.size()) != static_cast<ssize_t>(descriptors.size()) ||
        ::write(ep0, strings.data(), strings.size()) != static_cast<ssize_t>(strings.size())) {
        Say("failed chip=" + name + " step=functionfs errno=" + std::to_string(errno));
        return 1;
    }
    // The endpoint files in the descriptors' order: ep1, ep2, ...
    const bool interrupt = name != "cp210x";
    const int first = interrupt && chip->interruptFirst ? 2 : 1;
    const int out = ::open((functionfs + "/ep" + std::to_string(first)).c_str(), O_RDWR | O_CLOEXEC);
    const int in = ::open((functionfs + "/ep" + std::to_string(first + 1)).c_str(), O_RDWR | O_CLOEXEC);

    // The far end: a pseudo-terminal, raw, its device held open here so
    // that it stays whole between the panel's sessions.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (out < 0 || in < 0 || master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        Say("failed chip=" + name + " step=endpoints errno=" + std::to_string(errno));
        return 1;
    }
    const std::string far = ::ptsname(master);
    const int held = ::open(far.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (held < 0 || ::tcgetattr(held, &tio) != 0) {
        Say("failed chip=" + name + " step=pty errno=" + std::to_string(errno));
        return 1;
    }
    ::cfmakeraw(&tio);
    ::tcsetattr(held, TCSANOW, &tio);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

    static Line line(paced);
    static Registers registers(*chip, line);
    std::thread(Control, ep0, std::ref(registers)).detach();
    std::thread(FromDriver, out, std::ref(line), std::size_t{chip->bulkPacket}).detach();
    std::thread(ToDriver, in, master, std::size_t{chip->bulkPacket}).detach();
    std::thread([&] { line.Transmit(master); }).detach();

    if (!WriteFile(std::string(kGadgets) + "/" + name + "/UDC", udc)) {
        Say("failed chip=" + name + " step=udc errno=" + std::to_string(errno));
        return 1;
    }
    std::string tty;
    for (int waited = 0; tty.empty() && waited < 200; ++waited) {
        std::this_thread::sleep_for(50ms);
        tty = FindTty(udc);
    }
    if (tty.empty()) {
        Say("failed chip=" + name + " step=driver");
        return 1;
    }
    const std::string named = std::string(kRecords) + "/" + name;
    const int fd = ::open((named + ".new").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const std::string text = tty + " " + far + "\n";
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::close(fd) != 0 ||
        ::rename((named + ".new").c_str(), named.c_str()) != 0) {
        Say("failed chip=" + name + " step=name");
        return 1;
    }
    for (;;) {
        ::pause();
    }
}
