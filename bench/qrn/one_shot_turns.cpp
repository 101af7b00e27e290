// One-shot turns of the qrn binary against their floor, in one run.
//
// Each turn is `qrn -p PROMPT --permission-mode bypassPermissions` in a
// fresh home and project, against a fake Diredizar server on 127.0.0.1 that
// answers at once: with the turn's tool uses one after another, then with
// text. Its floor is qrn_floor making the same requests (the bodies qrn
// sent, as recorded by the server) and running the same commands. A round
// runs every turn once and then its floor; the table gives medians over the
// rounds of qrn's time (spawn to exit), the floor's, their per-round
// difference, and qrn's peak resident set; below it the differences between
// turns that the goals compare.
//
//     qrn_turns [ROUNDS] [TURN ...]      (ROUNDS default 7; all turns)
//
// QRN_TURNS_KEEP=1 keeps the work directory; QRN_TURNS_WRAPPER runs qrn
// under a tool (e.g. "perf record -g -o /tmp/qrn.data").
//
// QRN_TURNS_PROGRAMS="before=/path/qrn after=/path/qrn" compares builds in
// one paired run: within a round each turn runs under every program in
// turn, and after the tables of each a paired table gives each turn's
// median per-round ratio to the first program, and the sandboxed `true`
// over the unsandboxed one per program, as a difference and a ratio. The
// machine's load (/proc/loadavg) is printed at the start and the end.

#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "support/fake_diredizar.h"

namespace {

namespace fs = std::filesystem;
using quarn::jsonvalue::StringValue;
using quarn::jsonvalue::Value;
using quarn::testing::SseTurn;

constexpr const char* kModel = "zadivo-mezzo-4-6";

struct ToolCall {
  std::string name;
  std::string input;        // JSON; "{file}" stands for the turn's data file
  std::string floorCommand; // what the floor runs for it; empty: nothing
};

struct Turn {
  std::string name;
  std::vector<ToolCall> calls;
  bool sandboxed = false;
  size_t fileLines = 0;  // a data file of this many 60-byte lines; 0: none
};

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

std::string dataLine(size_t n) {
  char head[32];
  std::snprintf(head, sizeof head, "line %06zu ", n);
  std::string line = head;
  line.append(60 - line.size(), 'x');
  return line;
}

std::string editCall(size_t line) {
  return R"({"file_path":"{file}","old_string":")" + dataLine(line) + R"(","new_string":"line )" +
         dataLine(line).substr(5, 6) + R"( changed"})";
}

std::vector<Turn> allTurns() {
  const std::string readRange = R"({"file_path":"{file}","offset":1,"limit":20})";
  const std::string readLater = R"({"file_path":"{file}","offset":100,"limit":20})";
  const std::string sedTen = "sed -i '10s/.*/line 000010 changed/' {file}";
  return {
      {"text", {}, false, 0},
      {"bash_ls", {{"Bash", R"({"command":"ls","description":"List"})", "ls"}}, false, 0},
      {"bash_true", {{"Bash", R"({"command":"true","description":"Nothing"})", "true"}}, false, 0},
      {"bash_true_sandboxed", {{"Bash", R"({"command":"true","description":"Nothing"})", "true"}}, true, 0},
      {"two_reads_1mb", {{"Read", readRange, ""}, {"Read", readLater, ""}}, false, 17190},
      {"read_edit_1mb", {{"Read", readRange, ""}, {"Edit", editCall(10), sedTen}}, false, 17190},
      {"read_edit_24mb", {{"Read", readRange, ""}, {"Edit", editCall(10), sedTen}}, false, 400000},
  };
}

// The script of the turn that runs and what the server saw of it.
struct Session {
  std::mutex mu;
  const Turn* turn = nullptr;
  std::string file;
  std::vector<std::string> bodies;
  std::vector<std::string> toolErrors;
};

quarn::testing::HttpResponse answer(Session& s, const quarn::testing::DiredizarRequest& request) {
  std::lock_guard lock(s.mu);
  s.bodies.push_back(request.http.body);
  const Value& messages = request.body.Get("messages");
  size_t step = 0;
  for (const Value& m : messages.AsList().Items()) {
    if (StringValue(m.Get("role")) == "assistant") ++step;
  }
  if (messages.size() > 0) {
    const Value& content = messages.At(messages.size() - 1).Get("content");
    if (content.IsList()) {
      for (const Value& block : content.AsList().Items()) {
        if (StringValue(block.Get("type")) == "tool_result" && block.Get("is_error").IsBool() &&
            block.Get("is_error").AsBool()) {
          s.toolErrors.push_back(quarn::jsonvalue::Stringify(block.Get("content")));
        }
      }
    }
  }
  SseTurn reply;
  reply.Start("msg_turns_" + std::to_string(s.bodies.size()));
  if (s.turn != nullptr && step < s.turn->calls.size()) {
    const ToolCall& call = s.turn->calls[step];
    reply.ToolUse("toolu_turns_" + std::to_string(step), call.name, {replaceAll(call.input, "{file}", s.file)})
        .Stop("tool_use");
  } else {
    reply.Text({"done"}).Stop();
  }
  return quarn::testing::StreamReply(reply);
}

struct Run {
  double ms = 0;
  int status = 0;
  double cpuMs = 0;  // user and system time of the program and its waited children
  long peakKb = 0;
  double exitMs = -1;  // from the result line's arrival to the exit; -1 when none came
  bool ok = false;
};

// Starts |argv| in |dir| with |env|, stdout and stderr on a pipe that is
// read as a host reads it (the last 64 KiB are kept in |out|); waits.
Run spawnAndWait(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& dir,
                 const std::string& out) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // A forked child's peak resident set starts from the harness's own: give
  // freed memory back first.
  ::malloc_trim(0);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Run{};
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    const int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(pipeFds[1], 1);
    ::dup2(pipeFds[1], 2);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  Run r;
  if (pid < 0) {
    ::close(pipeFds[0]);
    return r;
  }
  std::string kept;
  std::vector<char> buf(1 << 16);
  constexpr std::string_view kResultLine = R"("type":"result")";
  std::optional<std::chrono::steady_clock::time_point> resultAt;
  for (ssize_t n; (n = ::read(pipeFds[0], buf.data(), buf.size())) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    kept.append(buf.data(), static_cast<size_t>(n));
    const size_t from = kept.size() - std::min(kept.size(), static_cast<size_t>(n) + kResultLine.size());
    if (!resultAt && kept.find(kResultLine, from) != std::string::npos) resultAt = std::chrono::steady_clock::now();
    if (kept.size() > (1 << 17)) kept.erase(0, kept.size() - (1 << 16));
  }
  ::close(pipeFds[0]);
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  const auto ended = std::chrono::steady_clock::now();
  r.ms = std::chrono::duration<double, std::milli>(ended - start).count();
  if (resultAt) r.exitMs = std::chrono::duration<double, std::milli>(ended - *resultAt).count();
  r.peakKb = usage.ru_maxrss;
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  r.cpuMs = ms(usage.ru_utime) + ms(usage.ru_stime);
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  r.status = status;
  std::ofstream(out, std::ios::binary) << kept;
  return r;
}

// The last |most| bytes of a file: qrn's output for a large edit is hundreds
// of megabytes, and the harness must stay small (below).
std::string tail(const std::string& path, size_t most = 1 << 16) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamoff size = in.tellg();
  if (size <= 0) return {};
  const std::streamoff from = size > static_cast<std::streamoff>(most) ? size - static_cast<std::streamoff>(most) : 0;
  in.seekg(from);
  std::string out(static_cast<size_t>(size - from), '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Figures {
  std::vector<double> qrn, floor, diff, peakMiB, qrnCpu, exitMs;
};

struct Program {
  std::string label, path;
};

// QRN_TURNS_PROGRAMS, or the qrn of this build alone.
std::vector<Program> programsToRun() {
  std::vector<Program> out;
  if (const char* list = std::getenv("QRN_TURNS_PROGRAMS"); list != nullptr) {
    std::istringstream words(list);
    for (std::string word; words >> word;) {
      const size_t eq = word.find('=');
      if (eq == std::string::npos) {
        out.push_back({word, word});
      } else {
        out.push_back({word.substr(0, eq), word.substr(eq + 1)});
      }
    }
  }
  if (out.empty()) out.push_back({"qrn", QRN_BINARY});
  return out;
}

std::string loadAverage() {
  std::string text = slurp("/proc/loadavg");
  const size_t third = text.find(' ', text.find(' ', text.find(' ') + 1) + 1);
  return third == std::string::npos ? text : text.substr(0, third);
}

}  // namespace

int main(int argc, char** argv) {
  // Large blocks always come from their own mappings and go back when freed,
  // so the harness's resident set stays small between runs.
  ::mallopt(M_MMAP_THRESHOLD, 128 << 10);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  std::vector<Turn> turns;
  for (const Turn& t : allTurns()) {
    bool wanted = argc <= 2;
    for (int i = 2; i < argc; ++i) wanted = wanted || t.name == argv[i];
    if (wanted) turns.push_back(t);
  }
  char tmpl[] = "/tmp/qrn-turns-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path work = tmpl;
  // The data files, made once; each run edits a fresh copy.
  std::map<size_t, fs::path> pristine;
  for (const Turn& t : turns) {
    if (t.fileLines == 0 || pristine.contains(t.fileLines)) continue;
    const fs::path p = work / ("data-" + std::to_string(t.fileLines) + ".txt");
    std::ofstream data(p, std::ios::binary);
    for (size_t i = 1; i <= t.fileLines; ++i) data << dataLine(i) << '\n';
    pristine[t.fileLines] = p;
  }

  Session session;
  quarn::testing::FakeDiredizar fake{quarn::testing::HttpServerOptions{.keep_requests = false}};
  fake.SetHandler([&session](const quarn::testing::DiredizarRequest& r) { return answer(session, r); });
  const std::string path = "/v1/messages";

  const std::vector<Program> programs = programsToRun();
  const std::string loadAtStart = loadAverage();
  // By program label, then by turn.
  std::map<std::string, std::map<std::string, Figures>> byProgram;
  bool failed = false;
  for (int round = 0; round < rounds && !failed; ++round) {
    for (const Turn& t : turns) {
      for (const Program& program : programs) {
        if (failed) break;
        std::map<std::string, Figures>& figures = byProgram[program.label];
        const fs::path dir = work / ("run-" + t.name);
        std::error_code ec;
        fs::remove_all(dir, ec);
        fs::create_directories(dir / "home" / ".quarn");
        fs::create_directories(dir / "project");
        if (t.sandboxed) spit(dir / "home" / ".quarn" / "settings.json", R"({"sandbox":{"enabled":true}})");
        std::string file;
        if (t.fileLines != 0) {
          file = (dir / "project" / "data.txt").string();
          fs::copy_file(pristine[t.fileLines], file);
        }
        {
          std::lock_guard lock(session.mu);
          session.turn = &t;
          session.file = file;
          session.bodies.clear();
          session.toolErrors.clear();
        }
        const std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                              "HOME=" + (dir / "home").string(),
                                              "SHELL=/bin/bash",
                                              "QUARN_MANAGED_SETTINGS_PATH=" + (dir / "home" / "managed.json").string(),
                                              "DIREDIZAR_BASE_URL=" + fake.url(),
                                              "DIREDIZAR_API_KEY=test-key",
                                              std::string("DIREDIZAR_MODEL=") + kModel};
        const std::string out = (dir / "qrn.out").string();
        std::vector<std::string> qrnArgs;
        if (const char* wrap = std::getenv("QRN_TURNS_WRAPPER"); wrap != nullptr) {
          std::istringstream words(wrap);
          for (std::string word; words >> word;) qrnArgs.push_back(word);
        }
        qrnArgs.insert(qrnArgs.end(),
                       {program.path, "-p", "bench " + t.name, "--permission-mode", "bypassPermissions"});
        const Run q = spawnAndWait(qrnArgs, env, (dir / "project").string(), out);
        std::vector<std::string> bodies, errors;
        {
          std::lock_guard lock(session.mu);
          session.turn = nullptr;
          bodies = session.bodies;
          errors = session.toolErrors;
        }
        if (!q.ok || tail(out).find(R"("subtype":"success")") == std::string::npos || !errors.empty() ||
            bodies.size() != t.calls.size() + 1) {
          std::fprintf(stderr, "%s (%s): qrn's turn failed (status %d, %zu requests): %s%s\n", t.name.c_str(),
                       program.label.c_str(), q.status, bodies.size(), tail(out, 300).c_str(),
                       errors.empty() ? "" : errors.front().substr(0, 400).c_str());
          failed = true;
          break;
        }
        // The floor: the same bodies and commands, on a fresh copy of the file.
        if (t.fileLines != 0) {
          fs::remove(file);
          fs::copy_file(pristine[t.fileLines], file);
        }
        std::vector<std::string> floorArgs = {QRN_FLOOR_BINARY, std::to_string(fake.port()), path};
        for (size_t i = 0; i < bodies.size(); ++i) {
          const std::string bodyFile = (dir / ("body-" + std::to_string(i) + ".json")).string();
          spit(bodyFile, bodies[i]);
          floorArgs.push_back("post:" + bodyFile);
          if (i < t.calls.size() && !t.calls[i].floorCommand.empty()) {
            floorArgs.push_back("run:" + replaceAll(t.calls[i].floorCommand, "{file}", file));
          }
        }
        const Run f = spawnAndWait(floorArgs, env, (dir / "project").string(), (dir / "floor.out").string());
        if (!f.ok) {
          std::fprintf(stderr, "%s: the floor failed: %s\n", t.name.c_str(), slurp(dir / "floor.out").c_str());
          failed = true;
          break;
        }
        Figures& fig = figures[t.name];
        fig.qrn.push_back(q.ms);
        fig.floor.push_back(f.ms);
        fig.diff.push_back(q.ms - f.ms);
        fig.peakMiB.push_back(static_cast<double>(q.peakKb) / 1024.0);
        fig.qrnCpu.push_back(q.cpuMs);
        fig.exitMs.push_back(q.exitMs);
      }
    }
  }
  const std::string loadAtEnd = loadAverage();

  for (const Program& program : programs) {
    std::map<std::string, Figures>& figures = byProgram[program.label];
    if (programs.size() > 1) std::printf("== %s: %s\n", program.label.c_str(), program.path.c_str());
    std::printf("%d rounds; medians\n", rounds);
    std::printf("%-22s %10s %10s %12s %14s %12s %14s\n", "turn", "qrn ms", "floor ms", "qrn-floor", "qrn peak MiB",
                "qrn CPU ms", "result-exit ms");
    for (const Turn& t : turns) {
      const Figures& f = figures[t.name];
      if (f.qrn.empty()) continue;
      std::printf("%-22s %10.1f %10.1f %12.1f %14.1f %12.1f %14.1f\n", t.name.c_str(), median(f.qrn), median(f.floor),
                  median(f.diff), median(f.peakMiB), median(f.qrnCpu), median(f.exitMs));
    }
    // Differences between turns of the same round.
    const auto between = [&](const char* a, const char* b, const char* goal) {
      if (!figures.contains(a) || !figures.contains(b)) return;
      const Figures &x = figures[a], &y = figures[b];
      std::vector<double> ms, mib;
      for (size_t i = 0; i < std::min(x.qrn.size(), y.qrn.size()); ++i) {
        ms.push_back(x.qrn[i] - y.qrn[i]);
        mib.push_back(x.peakMiB[i] - y.peakMiB[i]);
      }
      if (ms.empty()) return;
      std::printf("%s - %s: %+.1f ms, %+.1f MiB peak (goal: %s)\n", a, b, median(ms), median(mib), goal);
    };
    between("bash_ls", "text", "within 40 ms");
    between("bash_true_sandboxed", "bash_true", "within 120 ms");
    between("read_edit_1mb", "two_reads_1mb", "within 60 ms and 4 MiB");
    if (figures.contains("read_edit_24mb")) {
      std::printf("read_edit_24mb whole turn: %.1f ms (goal: under 1500 ms)\n", median(figures["read_edit_24mb"].qrn));
    }
    if (figures.contains("text")) {
      std::printf("text turn peak: %.1f MiB (goal: at most 16 MiB)\n", median(figures["text"].peakMiB));
      std::printf("text turn, result line to exit: %.1f ms (goal: at most 10 ms)\n", median(figures["text"].exitMs));
    }
  }

  if (programs.size() > 1) {
    // Paired: each figure is the median over the rounds of a per-round
    // ratio (or difference) of runs made one right after the other.
    const std::string& first = programs.front().label;
    std::printf("== paired, %d rounds, programs in turn; load %s at the start, %s at the end\n", rounds,
                loadAtStart.c_str(), loadAtEnd.c_str());
    std::printf("%-22s", "turn");
    for (const Program& program : programs) std::printf(" %12s", (program.label + " ms").c_str());
    for (size_t i = 1; i < programs.size(); ++i) std::printf(" %14s", (programs[i].label + "/" + first).c_str());
    std::printf("\n");
    for (const Turn& t : turns) {
      std::printf("%-22s", t.name.c_str());
      for (const Program& program : programs) std::printf(" %12.1f", median(byProgram[program.label][t.name].qrn));
      const std::vector<double>& base = byProgram[first][t.name].qrn;
      for (size_t i = 1; i < programs.size(); ++i) {
        const std::vector<double>& other = byProgram[programs[i].label][t.name].qrn;
        std::vector<double> ratio;
        for (size_t r = 0; r < std::min(base.size(), other.size()); ++r) ratio.push_back(other[r] / base[r]);
        std::printf(" %14.3f", median(ratio));
      }
      std::printf("\n");
    }
    for (const Program& program : programs) {
      auto& figures = byProgram[program.label];
      if (!figures.contains("bash_true_sandboxed") || !figures.contains("bash_true")) continue;
      const std::vector<double>& in = figures["bash_true_sandboxed"].qrn;
      const std::vector<double>& out = figures["bash_true"].qrn;
      std::vector<double> diff, ratio;
      for (size_t r = 0; r < std::min(in.size(), out.size()); ++r) {
        diff.push_back(in[r] - out[r]);
        ratio.push_back(in[r] / out[r]);
      }
      std::printf("%s: sandboxed true over unsandboxed true: %+.1f ms, ratio %.3f (medians of per-round figures)\n",
                  program.label.c_str(), median(diff), median(ratio));
    }
  }

  if (std::getenv("QRN_TURNS_KEEP") == nullptr) {
    std::error_code ec;
    fs::remove_all(work, ec);
  } else {
    std::printf("kept %s\n", work.c_str());
  }
  return failed ? 1 : 0;
}
