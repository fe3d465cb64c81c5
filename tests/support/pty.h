// The line in the tests: a pseudo-terminal. Its master end plays the
// panel's side of the line (or the technician's terminal), its slave end is
// the device the updater opens; UpdaterEnd opens a slave end the way the
// updater does, for tests that play the updater themselves.
//
// The far end holds only the master, never the slave: the updater refuses
// a device that another process holds open. Nothing is lost by that. The
// line's settings are the slave's, and the master reads and sets them
// (tcgetattr, tcsetattr on the master); they stay while the master is
// open, whoever has the slave open or not. Bytes written to the master
// wait in the slave's input until a program opens the slave, as a byte
// that reached a closed port waits in its driver (the updater drops them
// as it opens the port).
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "support/images.h"

namespace quendal::test {

using Bytes = std::vector<std::uint8_t>;

// What a read on one end of the line got.
struct Received {
    Bytes bytes;
    bool hungUp = false;  // the line hung up or failed; not a time-out
};

class PseudoTerminal {
public:
    PseudoTerminal();
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    int Master() const { return master_; }
    const std::string& SlavePath() const { return slave_path_; }

    void Send(const std::vector<std::uint8_t>& bytes);
    void Send(const std::string& bytes);
    // Reads exactly `count` bytes, or fewer when `timeout` passes first.
    // The master reads a hang-up both before the slave is opened and after
    // it closed: it is waited through, as silence.
    std::vector<std::uint8_t> Receive(std::size_t count, std::chrono::milliseconds timeout);
    // Waits until the other end has opened the line and put it into raw
    // mode; false when `timeout` passes first.
    bool WaitForRawMode(std::chrono::milliseconds timeout);
    // Waits until the other end has put the line into key mode (no line
    // editing, no echo) or, with `keys` false, back into line mode; false
    // when `timeout` passes first.
    bool WaitForKeyMode(bool keys, std::chrono::milliseconds timeout);
    // Waits until the other end reads a key: key mode with Ctrl+C a key
    // (no signal characters); false when `timeout` passes first.
    bool WaitForKeyRead(std::chrono::milliseconds timeout);
    // Closes the master: the other end sees the line hang up.
    void Unplug();

private:
    // Waits until the line's settings satisfy `wanted`; false on time-out.
    bool WaitForSettings(const std::function<bool(const termios&)>& wanted, std::chrono::milliseconds timeout);

    int master_ = -1;
    std::string slave_path_;
};

// The updater's end: the slave opened and set as the loader's line (sim::SetLoaderLine).
class UpdaterEnd {
public:
    explicit UpdaterEnd(const std::string& path);
    ~UpdaterEnd() { Close(); }
    UpdaterEnd(const UpdaterEnd&) = delete;
    UpdaterEnd& operator=(const UpdaterEnd&) = delete;

    void Send(std::span<const std::uint8_t> bytes);
    // Up to `count` bytes, fewer when `timeout` passes or the line hangs up.
    Received Receive(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Reads the greeting, sends the information request and reads the
    // device information; empty results when they do not come whole.
    struct Identity {
        Bytes greeting;
        Bytes info;
    };
    Identity Identify();

    // Sends a page number and a frame, and reads the one-byte answer.
    std::optional<std::uint8_t> SendFrame(unsigned pageNumber, const PageFrame& frame,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::optional<std::uint8_t> SendPage(unsigned pageNumber, const Page& page) {
        return SendFrame(pageNumber, MakePageFrame(pageNumber, page));
    }
    // Sends the closing frame; its answer is not read.
    void SendClosing(unsigned pageNumber);

    void Close();

private:
    int fd_ = -1;
};

// A page number and its frame, as they go on the line.
Bytes FrameMessage(unsigned pageNumber, const PageFrame& frame);

// Opens the device at `path` as the loader's line, as the updater does (sim::SetLoaderLine).
// The descriptor; throws when it cannot be opened.
int OpenRawLine(const std::string& path);

// Another program holding the line: opened and locked exclusively (or,
// with `locked` false, only opened, as a terminal program that takes no
// lock), until Release or the end of the object.
class HeldLine {
public:
    explicit HeldLine(const std::string& path, bool locked = true);
    ~HeldLine() { Release(); }
    HeldLine(const HeldLine&) = delete;
    HeldLine& operator=(const HeldLine&) = delete;
    bool Held() const { return fd_ >= 0; }
    void Release();

private:
    int fd_ = -1;
};

// Another process that holds the line until End or the end of the object:
// a session of its own whose controlling terminal the line is (it opened
// it first), or one that has it open only (O_NOCTTY, no lock). It is made
// as the object is, so that its process id comes after those of the
// processes before it. `path` may be another name of the device (a node of
// the same number elsewhere).
class HoldingProcess {
public:
    enum class As { Terminal, OpenOnly };
    explicit HoldingProcess(const std::string& path, As as = As::Terminal);
    ~HoldingProcess() { End(); }
    HoldingProcess(const HoldingProcess&) = delete;
    HoldingProcess& operator=(const HoldingProcess&) = delete;
    // It holds the line now.
    bool Started() const { return started_; }
    pid_t Pid() const { return pid_; }
    void End();

private:
    pid_t pid_ = -1;
    bool started_ = false;
};

// Processes that hold `count` descriptors between them (of /dev/null), as
// a busy machine's processes may, until the end of the object: each with
// its limit of open files raised as far as it may (the hard limit, or
// fs.nr_open where it may raise that), as many as that takes. Holds()
// tells how many they got.
class DescriptorHoard {
public:
    explicit DescriptorHoard(std::size_t count);
    ~DescriptorHoard();
    DescriptorHoard(const DescriptorHoard&) = delete;
    DescriptorHoard& operator=(const DescriptorHoard&) = delete;
    std::size_t Holds() const { return held_; }
    std::size_t Processes() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
    std::size_t held_ = 0;
};

// A mount namespace for this process and the ones it starts, shared with
// nobody, its mounts propagated nowhere. Made once a process; false when it
// cannot be (only root may).
bool PrivateMounts();

// The lock folders (/run/lock, and /var/lock where it is a folder of its
// own) replaced, in the private mount namespace, by empty ones of the
// test's own: a lock that another run left cannot stand in a test's way,
// nor a test's lock in another run's. Done once a process; false when it
// cannot be.
bool PrivateLockFolders();

// A terminal device in /dev that is one of the kernel's consoles here
// (/proc/consoles: its name, and the same device numbers); empty when there
// is none. Only its path: it is never to be opened.
std::string KernelConsoleDevice();

}  // namespace quendal::test
