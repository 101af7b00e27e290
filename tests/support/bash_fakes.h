#pragma once

// Fakes of the Bash tool's background collaborators: a starter that records
// what it was asked to start, and a preparer whose lease holds a real output
// file and whose adopt function waits for the command on a thread of its
// own, as the background-task manager does.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/path/path.h"
#include "tool/builtin/bash/command_semantics.h"
#include "tool/builtin/bash/output_file.h"
#include "tool/builtin/bash/run.h"

namespace quarn::testing {

class FakeBashStarter {
 public:
  bash::BackgroundStarter Starter() {
    return [this](const platform::Context&, const std::string& command, const std::string&,
                  std::chrono::nanoseconds, const tool::Request&) -> platform::Result<bash::BackgroundTask> {
      std::lock_guard lock(mu_);
      commands.push_back(command);
      if (fail) return std::unexpected(platform::Error("starter refused"));
      return bash::BackgroundTask{"b" + std::to_string(commands.size()), "/tmp/fake-task.output"};
    };
  }
  std::vector<std::string> commands;
  bool fail = false;

 private:
  std::mutex mu_;
};

// Adopted commands complete on a thread: their final output (marker and
// agent hints taken off) is kept, then the command is closed.
class FakeBashLeasePreparer {
 public:
  explicit FakeBashLeasePreparer(std::string dir) : dir_(std::move(dir)) {}
  ~FakeBashLeasePreparer() {
    for (auto& t : waiters_) t.join();
  }

  bash::BackgroundLeasePreparer Preparer() {
    return [this](const platform::Context&, const std::string&, const std::string&, std::chrono::nanoseconds,
                  const tool::Request&) -> platform::Result<bash::BackgroundLease> {
      const std::string id = "task" + std::to_string(++leases_);
      const std::string path = platform::Join(dir_, id + ".output");
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return std::unexpected(platform::MakePathError("open", path, errno));
      auto output = std::make_shared<bash::BashOutputFile>(platform::UniqueFd(fd), path);
      auto adopt = [this](std::shared_ptr<bash::RunningBashCommand> cmd) -> platform::Result<void> {
        adopted = true;
        std::lock_guard lock(mu_);
        waiters_.emplace_back([this, cmd] {
          (void)cmd->Wait();
          auto text = cmd->Output()->ReadAll();
          cmd->Close();
          std::lock_guard inner(mu_);
          finalOutput_ = bash::StripQuarnAgentHints(bash::ExtractFinalCWD(text.value_or("")).first);
          cv_.notify_all();
        });
        return {};
      };
      auto release = [this, output] {
        ++released;
        output->Cleanup();
      };
      return bash::NewBackgroundLease({id, path}, output, adopt, release);
    };
  }

  // The output of the adopted command once it has completed.
  std::optional<std::string> WaitFinalOutput(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [this] { return finalOutput_.has_value(); });
    return finalOutput_;
  }

  std::atomic<bool> adopted{false};
  std::atomic<int> released{0};

 private:
  std::string dir_;
  std::atomic<int> leases_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> finalOutput_;
  std::vector<std::thread> waiters_;
};

}  // namespace quarn::testing
