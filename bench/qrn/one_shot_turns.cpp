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
// under a tool (e.g. "perf record -g -o /tmp/qrn.data"); QRN_TURNS_SHELL is
// the user's shell (default /bin/bash).
//
// QRN_TURNS_RECORD=DIR keeps, for each program and turn of the first round,
// its whole standard output, the request bodies and the files it left in
// its home and project under DIR/PROGRAM/TURN (bench/qrn/turns_compare.sh
// compares two programs' records).
//
// QRN_TURNS_BEFORE=BINARY pairs another qrn with this one: each round runs
// every turn with both programs in turn (the first alternating from round
// to round), then the floor; the table then gives each program's medians
// and the medians of the per-round ratios after/before, and the figures
// between turns per program (also as medians of per-round values).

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
// read as a host reads it (the last 64 KiB are kept in |out|, all of it in
// |whole| when given); waits.
Run spawnAndWait(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& dir,
                 const std::string& out, const std::string& whole = {}) {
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
  std::ofstream wholeOut;
  if (!whole.empty()) wholeOut.open(whole, std::ios::binary);
  std::vector<char> buf(1 << 16);
  constexpr std::string_view kResultLine = R"("type":"result")";
  std::optional<std::chrono::steady_clock::time_point> resultAt;
  for (ssize_t n; (n = ::read(pipeFds[0], buf.data(), buf.size())) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    kept.append(buf.data(), static_cast<size_t>(n));
    if (wholeOut.is_open()) wholeOut.write(buf.data(), n);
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
  std::string name;
  std::string binary;
};

double loadAverage() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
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

  std::vector<Program> programs = {{"qrn", QRN_BINARY}};
  if (const char* before = std::getenv("QRN_TURNS_BEFORE"); before != nullptr && *before != '\0') {
    programs = {{"before", before}, {"after", QRN_BINARY}};
  }
  const char* shellEnv = std::getenv("QRN_TURNS_SHELL");
  const std::string userShell = shellEnv != nullptr && *shellEnv != '\0' ? shellEnv : "/bin/bash";
  // Figures per program and turn.
  std::map<std::string, std::map<std::string, Figures>> byProgram;
  std::vector<double> loads;
  bool failed = false;
  for (int round = 0; round < rounds && !failed; ++round) {
    loads.push_back(loadAverage());
    for (const Turn& t : turns) {
      std::vector<std::string> bodies;
      for (size_t k = 0; k < programs.size() && !failed; ++k) {
        const Program& program = programs[(k + static_cast<size_t>(round)) % programs.size()];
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
        const std::vector<std::string> env = {
            "PATH=/usr/bin:/bin", "HOME=" + (dir / "home").string(), "SHELL=" + userShell,
            "QUARN_MANAGED_SETTINGS_PATH=" + (dir / "home" / "managed.json").string(),
            "DIREDIZAR_BASE_URL=" + fake.url(), "DIREDIZAR_API_KEY=test-key", std::string("DIREDIZAR_MODEL=") + kModel};
        const std::string out = (dir / "qrn.out").string();
        std::vector<std::string> qrnArgs;
        if (const char* wrap = std::getenv("QRN_TURNS_WRAPPER"); wrap != nullptr) {
          std::istringstream words(wrap);
          for (std::string word; words >> word;) qrnArgs.push_back(word);
        }
        qrnArgs.insert(qrnArgs.end(),
                       {program.binary, "-p", "bench " + t.name, "--permission-mode", "bypassPermissions"});
        const char* recordEnv = std::getenv("QRN_TURNS_RECORD");
        const fs::path record = recordEnv != nullptr && round == 0 ? fs::path(recordEnv) / program.name / t.name
                                                                   : fs::path();
        if (!record.empty()) fs::create_directories(record);
        const Run q = spawnAndWait(qrnArgs, env, (dir / "project").string(), out,
                                   record.empty() ? std::string() : (record / "stdout").string());
        std::vector<std::string> errors;
        {
          std::lock_guard lock(session.mu);
          session.turn = nullptr;
          bodies = session.bodies;
          errors = session.toolErrors;
        }
        if (!q.ok || tail(out).find(R"("subtype":"success")") == std::string::npos || !errors.empty() ||
            bodies.size() != t.calls.size() + 1) {
          std::fprintf(stderr, "%s: %s's turn failed (status %d, %zu requests): %s%s\n", t.name.c_str(),
                       program.name.c_str(), q.status, bodies.size(), tail(out, 300).c_str(),
                       errors.empty() ? "" : errors.front().substr(0, 400).c_str());
          failed = true;
          break;
        }
        if (!record.empty()) {
          for (size_t i = 0; i < bodies.size(); ++i) spit(record / ("request-" + std::to_string(i) + ".json"), bodies[i]);
          for (const char* part : {"home", "project"}) {
            fs::copy(dir / part, record / part, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
          }
        }
        Figures& fig = byProgram[program.name][t.name];
        fig.qrn.push_back(q.ms);
        fig.peakMiB.push_back(static_cast<double>(q.peakKb) / 1024.0);
        fig.qrnCpu.push_back(q.cpuMs);
        fig.exitMs.push_back(q.exitMs);
      }
      if (failed) break;
      const fs::path dir = work / ("run-" + t.name);
      const std::string file = t.fileLines != 0 ? (dir / "project" / "data.txt").string() : std::string();
      const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + (dir / "home").string(),
                                            "SHELL=" + userShell};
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
      for (const Program& program : programs) {
        Figures& fig = byProgram[program.name][t.name];
        fig.floor.push_back(f.ms);
        fig.diff.push_back(fig.qrn.back() - f.ms);
      }
    }
  }
  std::printf("%d rounds, SHELL %s, load %.1f-%.1f; medians\n", rounds, userShell.c_str(),
              loads.empty() ? 0 : *std::min_element(loads.begin(), loads.end()),
              loads.empty() ? 0 : *std::max_element(loads.begin(), loads.end()));
  for (const Program& program : programs) {
    std::map<std::string, Figures>& figures = byProgram[program.name];
    if (programs.size() > 1) std::printf("%s: %s\n", program.name.c_str(), program.binary.c_str());
    std::printf("%-22s %10s %10s %12s %14s %12s %14s\n", "turn", "qrn ms", "floor ms", "qrn-floor", "qrn peak MiB",
                "qrn CPU ms", "result-exit ms");
    for (const Turn& t : turns) {
      const Figures& f = figures[t.name];
      if (f.qrn.empty()) continue;
      std::printf("%-22s %10.1f %10.1f %12.1f %14.1f %12.1f %14.1f\n", t.name.c_str(), median(f.qrn),
                  median(f.floor), median(f.diff), median(f.peakMiB), median(f.qrnCpu), median(f.exitMs));
    }
    // Figures between turns of the same round, as medians of per-round values.
    const auto perRound = [&](const char* a, const char* b, auto&& value) {
      std::vector<double> v;
      if (!figures.contains(a) || !figures.contains(b)) return v;
      const Figures &x = figures[a], &y = figures[b];
      for (size_t i = 0; i < std::min(x.qrn.size(), y.qrn.size()); ++i) v.push_back(value(x, y, i));
      return v;
    };
    const auto between = [&](const char* a, const char* b, const char* goal) {
      const auto ms = perRound(a, b, [](const Figures& x, const Figures& y, size_t i) { return x.qrn[i] - y.qrn[i]; });
      const auto mib = perRound(a, b, [](const Figures& x, const Figures& y, size_t i) {
        return x.peakMiB[i] - y.peakMiB[i];
      });
      if (ms.empty()) return;
      std::printf("%s - %s: %+.1f ms, %+.1f MiB peak (goal: %s)\n", a, b, median(ms), median(mib), goal);
    };
    between("bash_ls", "text", "within 40 ms");
    between("bash_true_sandboxed", "bash_true", "within 120 ms");
    between("read_edit_1mb", "two_reads_1mb", "within 60 ms and 4 MiB");
    // A tool round over its floor: what the tool turn adds to the text turn,
    // less what the floor's tool turn adds to its text turn (one POST and
    // `bash -c ls`).
    const auto roundOver = perRound("bash_ls", "text", [](const Figures& x, const Figures& y, size_t i) {
      return (x.qrn[i] - y.qrn[i]) - (x.floor[i] - y.floor[i]);
    });
    const auto floorRound = perRound("bash_ls", "text", [](const Figures& x, const Figures& y, size_t i) {
      return x.floor[i] - y.floor[i];
    });
    const auto toolOverText = perRound("bash_ls", "text", [](const Figures& x, const Figures& y, size_t i) {
      return x.qrn[i] / y.qrn[i];
    });
    if (!roundOver.empty()) {
      std::printf("tool round over its floor (the floor's round %.1f ms): %+.1f ms (goal: at most +100 ms)\n",
                  median(floorRound), median(roundOver));
      std::printf("tool turn / text turn: %.2f (goal: at most 1.6)\n", median(toolOverText));
    }
    const auto editOverRead = [&](const char* edit, const char* goal) {
      const auto ms = perRound(edit, "two_reads_1mb", [](const Figures& x, const Figures& y, size_t i) {
        return x.qrn[i] - y.qrn[i];
      });
      const auto mib = perRound(edit, "two_reads_1mb", [](const Figures& x, const Figures& y, size_t i) {
        return x.peakMiB[i] - y.peakMiB[i];
      });
      if (!ms.empty()) std::printf("%s over two Reads: %+.1f ms, %+.1f MiB (%s)\n", edit, median(ms), median(mib), goal);
    };
    editOverRead("read_edit_1mb", "goal: at most +40 ms");
    editOverRead("read_edit_24mb", "goal: under 1 s whole, peak at most twice the file");
    if (figures.contains("read_edit_24mb")) {
      std::printf("read_edit_24mb whole turn: %.1f ms, peak %.1f MiB\n", median(figures["read_edit_24mb"].qrn),
                  median(figures["read_edit_24mb"].peakMiB));
    }
    if (figures.contains("text") && !figures["text"].exitMs.empty()) {
      std::printf("text turn over its floor: %+.1f ms, qrn/floor %.2f\n", median(figures["text"].diff),
                  median(perRound("text", "text", [](const Figures& x, const Figures&, size_t i) {
                    return x.qrn[i] / x.floor[i];
                  })));
      std::printf("text turn peak: %.1f MiB\n", median(figures["text"].peakMiB));
      std::printf("text turn, result line to exit: %.1f ms, max %.1f (goal: at most 5 ms)\n",
                  median(figures["text"].exitMs),
                  *std::max_element(figures["text"].exitMs.begin(), figures["text"].exitMs.end()));
    }
  }
  // The pair: medians of the per-round ratios after/before.
  if (programs.size() == 2) {
    std::map<std::string, Figures>& before = byProgram[programs[0].name];
    std::map<std::string, Figures>& after = byProgram[programs[1].name];
    std::printf("after/before, medians of per-round ratios\n");
    std::printf("%-22s %10s %14s %12s %14s\n", "turn", "ms", "peak", "CPU", "result-exit");
    for (const Turn& t : turns) {
      const Figures &b = before[t.name], &a = after[t.name];
      std::vector<double> ms, peak, cpu, exit;
      for (size_t i = 0; i < std::min(a.qrn.size(), b.qrn.size()); ++i) {
        ms.push_back(a.qrn[i] / b.qrn[i]);
        peak.push_back(a.peakMiB[i] / b.peakMiB[i]);
        cpu.push_back(a.qrnCpu[i] / b.qrnCpu[i]);
        if (a.exitMs[i] > 0 && b.exitMs[i] > 0) exit.push_back(a.exitMs[i] / b.exitMs[i]);
      }
      if (ms.empty()) continue;
      std::printf("%-22s %10.2f %14.2f %12.2f %14.2f\n", t.name.c_str(), median(ms), median(peak), median(cpu),
                  median(exit));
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
