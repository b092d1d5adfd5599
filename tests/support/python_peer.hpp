#pragma once
// A python3 program started by a test as an independent peer on loopback. It prints the port
// it listens on as its first line; the peer is killed when the object goes.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::test {

class PythonPeer {
public:
    // Runs `python3 -c script args...`; the port stays 0 when the peer did not report one
    // within ten seconds.
    PythonPeer(const std::string& script, const std::vector<std::string>& args);
    ~PythonPeer();
    PythonPeer(const PythonPeer&) = delete;
    PythonPeer& operator=(const PythonPeer&) = delete;

    uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

}  // namespace korvane::test
