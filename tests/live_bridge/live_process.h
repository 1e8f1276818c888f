// Runs the built vyraim-live in a scratch run directory: started, waited
// for until it says it is ready, stopped with a signal, and its last line
// and exit status collected, each step bounded in time.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace live_test {

inline constexpr const char* kReady = "vyraim-live: ready";
inline constexpr const char* kWhole = "vyraim-live: stopped; pools whole: yes; ledger whole: yes";

// Runs Argv to its end with its output thrown away; its exit status, or -1.
inline int RunQuiet(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class LiveProcess {
 public:
  LiveProcess() {
    char dir[] = "/tmp/vyraim-live-test.XXXXXX";
    if (mkdtemp(dir)) runDir_ = dir;
  }
  ~LiveProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    std::error_code ignored;
    if (!runDir_.empty()) std::filesystem::remove_all(runDir_, ignored);
  }
  LiveProcess(const LiveProcess&) = delete;
  LiveProcess& operator=(const LiveProcess&) = delete;

  const std::string& RunDir() const { return runDir_; }
  std::string Socket() const { return runDir_ + "/control.sock"; }

  // Starts Prefix (e.g. ip netns exec NS) vyraim-live --run-dir DIR Extra...
  // and waits up to 10 s for its ready line; false if it never comes.
  bool Start(const std::vector<std::string>& extra = {}, const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.push_back(VYRAIM_LIVE_PATH);
    argv.push_back("--run-dir");
    argv.push_back(runDir_);
    argv.insert(argv.end(), extra.begin(), extra.end());
    int pipeFds[2];
    if (runDir_.empty() || pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(pipeFds[1], 1);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(pipeFds[1]);
    out_ = pipeFds[0];
    if (pid_ < 0) return false;
    ReadUntil([](const std::string& text) { return text.find('\n') != std::string::npos; }, 10'000);
    return output_ == std::string(kReady) + "\n";
  }

  // Sends Signal and waits up to 10 s for the exit; the last line printed.
  std::string Stop(int signal = SIGTERM) {
    if (pid_ <= 0) return "";
    kill(pid_, signal);
    ReadUntil([](const std::string&) { return false; }, 10'000);
    // Its output ends a moment before it can be reaped.
    for (int i = 0; i < 500 && pid_ > 0; i++) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
      } else {
        usleep(10'000);
      }
    }
    std::string text = output_;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const size_t line = text.rfind('\n');
    return line == std::string::npos ? text : text.substr(line + 1);
  }
  int Exit() const { return exit_; }
  pid_t Pid() const { return pid_; }

 private:
  // Reads standard output until Done says so, the pipe ends or the time is up.
  template <typename Done>
  void ReadUntil(Done done, int milliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!done(output_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd fd = {out_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) return;
      char buffer[512];
      const ssize_t n = read(out_, buffer, sizeof(buffer));
      if (n <= 0) return;
      output_.append(buffer, static_cast<size_t>(n));
    }
  }

  std::string runDir_;
  pid_t pid_ = -1;
  int out_ = -1;
  int exit_ = -1;
  std::string output_;
};

}  // namespace live_test
