// A room that breaks each rule the house check looks for in the objects:
// built only for the check's own test (check-rooms-test.sh), which must
// see the check refuse it for every one of them.
#include <unistd.h>  // an operating-system header, in a room not marked SYSTEM

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "../../src/port/com_port.h"  // a room it does not link, by a relative path

int BrokenRoom(int code) {
    std::printf("%d\n", code);                                                       // print
    const int key = std::getchar();                                                  // keys
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();   // clock
    if (::write(1, "", 0) < 0 || key == code || now < 0) {                           // line
        std::exit(code);                                                             // end
    }
    if (code == 0) {
        std::raise(SIGTERM);                                                         // signal
    }
    return sizeof(quendal::ComPort) > 0 ? 1 : 0;
}
