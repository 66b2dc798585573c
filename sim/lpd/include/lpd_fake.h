// A line printer daemon on 127.0.0.1 for the LPR client's tests and the demo: it answers
// each step of a job announcement as scripted (an ack byte, silence, or closing), and keeps
// what it received, the print data apart.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class LpdFake {
 public:
  enum : int { kSilent = -1, kClose = -2 };
  // Steps: 0 receive job, 1 control file command, 2 control file, 3 data file command.
  // Each entry: the byte to answer, kSilent or kClose. port 0: a free one (a fixed one,
  // such as 515, only in a network namespace the test made).
  explicit LpdFake(std::vector<int> acks = {0, 0, 0, 0}, uint16_t port = 0);
  ~LpdFake();
  LpdFake(const LpdFake&) = delete;
  LpdFake& operator=(const LpdFake&) = delete;

  bool ok() const { return listen_ >= 0; }
  uint16_t port() const { return port_; }
  // Waits (real time) until a connection has ended: true when one did.
  bool WaitForJob(int ms);
  int connections() const { return connections_.load(); }

  struct Job {
    std::string queue;           // from the receive-job line
    std::string controlCommand;  // the control file command line, without its line feed
    std::string controlFile;     // the control file's bytes
    bool controlZero = false;    // the control file was followed by a zero byte
    std::string dataCommand;
    std::string data;  // everything after the data file command until the close
    std::string raw;   // every byte received
    int stepsAnswered = 0;
  };
  Job job();
  // Called on the daemon's thread with each job when its connection ends.
  void SetJobSink(std::function<void(const Job&)> sink);

 private:
  void Run();
  void Serve(int fd);

  std::vector<int> acks_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::condition_variable done_;
  bool ended_ = false;
  Job job_;
  std::function<void(const Job&)> sink_;
  std::thread thread_;
};

}  // namespace sim
