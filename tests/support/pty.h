// A pseudo-terminal for the tests: the master end plays the panel's side of
// the line (or the technician's terminal), the slave end is the device the
// program opens.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quendal::test {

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
    // Reads exactly `count` bytes, or fewer when `timeout` passes first or
    // the line closes.
    std::vector<std::uint8_t> Receive(std::size_t count, std::chrono::milliseconds timeout);
    // Waits until the other end has opened the line and put it into raw
    // mode; false when `timeout` passes first.
    bool WaitForRawMode(std::chrono::milliseconds timeout);
    // Closes the master: the other end sees the line hang up.
    void Unplug();

private:
    int master_ = -1;
    std::string slave_path_;
};

// Another program holding the line: opened and locked exclusively, until
// Release or the end of the object.
class HeldLine {
public:
    explicit HeldLine(const std::string& path);
    ~HeldLine() { Release(); }
    HeldLine(const HeldLine&) = delete;
    HeldLine& operator=(const HeldLine&) = delete;
    bool Held() const { return fd_ >= 0; }
    void Release();

private:
    int fd_ = -1;
};

}  // namespace quendal::test
