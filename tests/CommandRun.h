// Running a program as a child process, no shell in between: what it is given
// on its standard input, what it writes on its standard output and error, and
// how it ends.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

extern char** environ;

struct CommandResult {
  int exitCode = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// `variables` ("NAME=value") come on top of the test's own environment: a
// name given there is left out of the rest, since a shell in between takes
// the last of two.
inline std::vector<std::string> Environment(const std::vector<std::string>& variables) {
  std::vector<std::string> environment(variables);
  const auto given = [&](const std::string& variable) {
    const std::string name = variable.substr(0, variable.find('=') + 1);
    for (const std::string& mine : variables) {
      if (mine.compare(0, name.size(), name) == 0) return true;
    }
    return false;
  };
  for (char** variable = environ; *variable; ++variable) {
    if (!given(*variable)) environment.push_back(*variable);
  }
  return environment;
}

inline std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Starts `args` with the given descriptors as its standard input, output and
// error (-1: /dev/null).
inline pid_t StartCommand(std::vector<std::string> args, const std::vector<std::string>& variables,
                          int in = -1, int out = -1, int err = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int descriptors[] = {in, out, err};
  for (int target = 0; target < 3; ++target) {
    if (descriptors[target] >= 0) {
      posix_spawn_file_actions_adddup2(&actions, descriptors[target], target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_RDWR, 0);
    }
  }
  std::vector<std::string> environment = Environment(variables);
  pid_t pid = 0;
  const int error = ::posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, Pointers(args).data(),
                                   Pointers(environment).data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::system_error(error, std::generic_category(), args[0]);
  return pid;
}

inline int WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Feeds `input` and collects both outputs at once, so that a program that
// writes much before it reads everything cannot stall on a full pipe. The
// input goes in as the pipe takes it: a filter writes while it reads.
inline void Exchange(int in, const std::string& input, int out, int err, CommandResult& result) {
  std::size_t fed = 0;
  if (input.empty()) ::close(std::exchange(in, -1));
  if (in >= 0) ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  std::string* sinks[] = {&result.out, &result.err};
  int readers[] = {out, err};
  while (in >= 0 || readers[0] >= 0 || readers[1] >= 0) {
    pollfd polls[] = {{in, POLLOUT, 0}, {readers[0], POLLIN, 0}, {readers[1], POLLIN, 0}};
    if (::poll(polls, 3, -1) < 0 && errno != EINTR)
      throw std::system_error(errno, std::generic_category());
    if (in >= 0 && polls[0].revents) {
      const ssize_t n = ::write(in, input.data() + fed, input.size() - fed);
      if (n > 0) fed += static_cast<std::size_t>(n);
      const bool full = n < 0 && (errno == EAGAIN || errno == EINTR);
      if ((n < 0 && !full) || fed == input.size()) ::close(std::exchange(in, -1));
    }
    for (int i = 0; i < 2; ++i) {
      if (readers[i] < 0 || !polls[i + 1].revents) continue;
      char buffer[65536];
      const ssize_t n = ::read(readers[i], buffer, sizeof buffer);
      if (n > 0) sinks[i]->append(buffer, static_cast<std::size_t>(n));
      if (n == 0 || (n < 0 && errno != EINTR)) ::close(std::exchange(readers[i], -1));
    }
  }
}

inline CommandResult RunCommand(const std::vector<std::string>& args, const std::string& input = "",
                                const std::vector<std::string>& variables = {}) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  // A program that exits without reading all of its input must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  const pid_t pid = StartCommand(args, variables, in[0], out[1], err[1]);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  CommandResult result;
  Exchange(in[1], input, out[0], err[0], result);
  result.exitCode = WaitFor(pid);
  return result;
}

// Whether `tool` is a program on PATH.
inline bool OnPath(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
  }
  return false;
}
