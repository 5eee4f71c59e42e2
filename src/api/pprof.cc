#include "api/pprof.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <malloc.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/command.h"

namespace omra::api {
namespace {

using Request = HttpRequest;
using Response = HttpResponse;

constexpr char kText[] = "text/plain; charset=utf-8";
constexpr std::size_t kMaxSymbols = 10000;

struct Profile {
  const char* name;
  const char* description;
  bool available;
};

// The index lists every kind of profiling data and whether this build has it.
constexpr Profile kProfiles[] = {
    {"allocs", "A sampling of all past memory allocations", false},
    {"block", "Stack traces that led to blocking on synchronization primitives", false},
    {"cmdline", "The command line invocation of the current program", true},
    {"goroutine", "Every thread of the agent with its state and kernel stack", true},
    {"heap", "Memory in use: process figures and the allocator's statistics", true},
    {"mutex", "Stack traces of holders of contended mutexes", false},
    {"profile", "CPU profile over a sampling period", false},
    {"symbol", "Function names of program addresses", true},
    {"threadcreate", "Threads of the agent", true},
    {"trace", "A trace of execution of the current program", false},
};

std::string HtmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string Index() {
  std::string html =
      "<html><head><title>/debug/pprof/</title></head><body>\n/debug/pprof/<br>\n<br>\n"
      "Types of profiles available:\n<table>\n";
  for (const Profile& p : kProfiles) {
    html += "<tr><td><a href=\"" + std::string(p.name) + "\">" + p.name + "</a></td><td>" +
            HtmlEscape(p.description) + (p.available ? "" : " (not available in this build)") +
            "</td></tr>\n";
  }
  html += "</table>\n</body></html>\n";
  return html;
}

void NotAvailable(Response& res, std::string_view what) {
  res.status = 501;
  res.SetContent(std::string(what) +
                      " is not available: this build of the agent links no sampling "
                      "profiler. Served here: cmdline, goroutine (threads), threadcreate, heap "
                      "(memory in use) and symbol.\n",
                  kText);
}

// Text of a file, or a line that says why it could not be read.
std::string ReadOrReason(const std::string& path) {
  absl::StatusOr<std::string> text = ToString(path);
  if (text.ok()) return *text;
  return absl::StrCat("(", text.status().message(), ")\n");
}

std::vector<std::string> TaskIds(const std::string& proc_self) {
  std::vector<std::string> ids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(proc_self + "/task", ec)) {
    ids.push_back(entry.path().filename().string());
  }
  std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return ids;
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The state letter of /proc/<pid>/task/<tid>/stat: the field after the name,
// which is in parentheses and may itself hold blanks and parentheses.
std::string StateOf(const std::string& stat) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return "?";
  return std::string(1, stat[close + 2]);
}

std::string Threads(const std::string& proc_self) {
  const std::vector<std::string> ids = TaskIds(proc_self);
  std::string out = absl::StrCat("threads: ", ids.size(), "\n");
  for (const std::string& id : ids) {
    const std::string dir = proc_self + "/task/" + id;
    out += "\nthread " + id + " [" + Trimmed(ReadOrReason(dir + "/comm")) + "] state " +
           StateOf(ReadOrReason(dir + "/stat")) + " wchan " +
           Trimmed(ReadOrReason(dir + "/wchan")) + "\n";
    out += ReadOrReason(dir + "/stack");
  }
  return out;
}

std::string ThreadCreate(const std::string& proc_self) {
  const std::vector<std::string> ids = TaskIds(proc_self);
  std::string out = absl::StrCat("threadcreate profile: total ", ids.size(), "\n");
  for (const std::string& id : ids) {
    out += id + " " + Trimmed(ReadOrReason(proc_self + "/task/" + id + "/comm")) + "\n";
  }
  return out;
}

std::string Heap(const std::string& proc_self) {
  std::string out = "# memory of the process (" + proc_self + "/status)\n";
  absl::StatusOr<std::string> status = ToString(proc_self + "/status");
  if (status.ok()) {
    std::size_t start = 0;
    while (start < status->size()) {
      std::size_t end = status->find('\n', start);
      if (end == std::string::npos) end = status->size();
      const std::string_view line(status->data() + start, end - start);
      if (line.starts_with("Vm") || line.starts_with("Rss") || line.starts_with("Threads")) {
        out.append(line);
        out.push_back('\n');
      }
      start = end + 1;
    }
  } else {
    absl::StrAppend(&out, "(", status.status().message(), ")\n");
  }
  const struct mallinfo2 mi = mallinfo2();
  out += "\n# allocator statistics\n";
  absl::StrAppend(&out, "arena_bytes ", mi.arena, "\nmmap_bytes ", mi.hblkhd, "\nin_use_bytes ",
                  mi.uordblks, "\nfree_bytes ", mi.fordblks, "\nreleasable_bytes ", mi.keepcost,
                  "\n");
  return out;
}

std::string FunctionName(const char* symbol) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(symbol, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? demangled.get() : symbol;
}

}  // namespace

std::string LookupSymbols(std::string_view query) {
  std::string out;
  std::size_t looked_up = 0;
  std::size_t start = 0;
  while (start <= query.size() && looked_up < kMaxSymbols) {
    std::size_t end = query.find('+', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view word = query.substr(start, end - start);
    start = end + 1;
    while (!word.empty() && (word.back() == '\n' || word.back() == '\r' || word.back() == ' ')) {
      word.remove_suffix(1);
    }
    if (word.starts_with("0x") || word.starts_with("0X")) word.remove_prefix(2);
    if (word.empty()) continue;
    std::uintptr_t address = 0;
    const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), address, 16);
    if (ec != std::errc() || ptr != word.data() + word.size()) continue;
    ++looked_up;
    // dladdr only consults the loaded objects' symbol tables; it never reads
    // the address itself, so any number is safe to look up.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_sname == nullptr) continue;
    char hex[2 + 2 * sizeof(address) + 1];
    const auto r = std::to_chars(hex, hex + sizeof(hex) - 1, address, 16);
    absl::StrAppend(&out, "0x", std::string(hex, r.ptr), " ",
                    FunctionName(info.dli_sname), "\n");
  }
  return out;
}

void RegisterProfiling(const AddRoute& add, const Options& options) {
  const std::string proc_self = options.proc_self;
  const std::string cmdline_path = options.cmdline_path;
  add("GET", "/debug/pprof/", [](const Request&, Response& res) {
    res.SetContent(Index(), "text/html; charset=utf-8");
  });
  add("GET", "/debug/pprof/cmdline", [cmdline_path](const Request&, Response& res) {
    std::string args = ReadOrReason(cmdline_path);
    if (!args.empty() && args.back() == '\0') args.pop_back();
    res.SetContent(args, kText);
  });
  add("GET", "/debug/pprof/goroutine", [proc_self](const Request&, Response& res) {
    res.SetContent(Threads(proc_self), kText);
  });
  add("GET", "/debug/pprof/threadcreate", [proc_self](const Request&, Response& res) {
    res.SetContent(ThreadCreate(proc_self), kText);
  });
  add("GET", "/debug/pprof/heap", [proc_self](const Request&, Response& res) {
    res.SetContent(Heap(proc_self), kText);
  });
  for (const char* kind : {"allocs", "block", "mutex", "profile", "trace"}) {
    const std::string name = kind;
    add("GET", "/debug/pprof/" + name, [name](const Request&, Response& res) {
      NotAvailable(res, "The " + name + " profile");
    });
  }
  const auto symbol = [](const Request& req, Response& res) {
    // GET carries the addresses as the query: /debug/pprof/symbol?0x1+0x2
    const std::string_view query = req.method == "POST" ? req.body : req.query;
    if (query.empty()) {
      res.SetContent("num_symbols: 1\n", kText);
      return;
    }
    res.SetContent(LookupSymbols(query), kText);
  };
  add("GET", "/debug/pprof/symbol", symbol);
  add("POST", "/debug/pprof/symbol", symbol);
}

}  // namespace omra::api
