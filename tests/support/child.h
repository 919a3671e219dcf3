// A program the test starts and waits for, with its output (stdout and
// stderr together) read through a pipe.
//
// Started with fork() and exec, not with QProcess: Qt starts its children
// with vfork's semantics (a clone that shares the parent's memory until the
// exec), which ThreadSanitizer cannot follow: the parent then dies at its
// next new thread, or TSan's view of it is spoiled and it reports races
// between accesses that a mutex orders.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace molta::test {

// What execvpe needs to run `argv` in this environment changed by `env` (a
// value sets a variable, nullopt removes it). Made before the fork: after
// it, in a copy of a threaded process, only async-signal-safe calls are
// allowed, and Run() makes none other. `argv` must outlive it.
class ExecArgs {
 public:
  ExecArgs(const std::vector<std::string>& argv,
           const std::map<std::string, std::optional<std::string>>& env) {
    for (char** e = environ; *e; ++e) {
      const std::string var(*e);
      if (!env.count(var.substr(0, var.find('=')))) envText_.push_back(var);
    }
    for (const auto& [name, value] : env)
      if (value) envText_.push_back(name + "=" + *value);
    for (const auto& a : argv) args_.push_back(const_cast<char*>(a.c_str()));
    args_.push_back(nullptr);
    for (auto& e : envText_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
  }
  // In the child: becomes the program, or ends with status 127.
  [[noreturn]] void Run() {
    ::execvpe(args_[0], args_.data(), envp_.data());
    ::_exit(127);
  }

 private:
  std::vector<std::string> envText_;
  std::vector<char*> args_, envp_;
};

class Child {
 public:
  // `env` sets variables (a value) or removes them (nullopt) for the child.
  Child(const std::vector<std::string>& argv,
        const std::map<std::string, std::optional<std::string>>& env = {}) {
    ExecArgs exec(argv, env);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      exec.Run();
    }
    ::close(fds[1]);
    if (pid_ < 0) {
      ::close(fds[0]);
      return;
    }
    out_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  void Kill(int sig) const {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
  }

  // Waits up to `timeoutMs` for the child to end and its output to close;
  // the wait status (as waitpid gives it), or nullopt if it has not ended.
  std::optional<int> Wait(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (pid_ > 0 && !status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = st;
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      Drain(static_cast<int>(std::min<long long>(left.count(), 20)));
    }
    // What is left in the pipe; a grandchild holding it open ends nothing.
    while (Drain(0)) {
    }
    return status_;
  }

  // Everything the child has written so far.
  const std::string& Output() {
    while (Drain(0)) {
    }
    return output_;
  }

 private:
  // Reads what is there, waiting up to `ms` for it; false once nothing came.
  bool Drain(int ms) {
    if (out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
      return false;
    }
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::optional<int> status_;
  std::string output_;
};

}  // namespace molta::test
