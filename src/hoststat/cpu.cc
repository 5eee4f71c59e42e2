#include "hoststat/cpu.h"

#include <algorithm>
#include <utility>

namespace omra::hoststat {
namespace {

// Fills t from the fields after the name; false when a field is not a number.
bool ParseCpuFields(std::string_view line, CpuTimes* t) {
  std::uint64_t* const slots[] = {&t->user, &t->nice,    &t->system, &t->idle,  &t->iowait,
                                  &t->irq,  &t->softirq, &t->steal,  &t->guest, &t->guest_nice};
  for (std::uint64_t* slot : slots) *slot = 0;
  std::size_t i = 0;
  for (std::string_view f = NextField(&line); !f.empty() && i < std::size(slots);
       f = NextField(&line), ++i) {
    if (!ParseUint(f, slots[i])) return false;
  }
  return true;
}

std::size_t CountFields(std::string_view line) {
  std::size_t n = 0;
  while (!NextField(&line).empty()) ++n;
  return n;
}

std::uint64_t All(const CpuTimes& t) {
  return t.user + t.system + t.idle + t.nice + t.iowait + t.irq + t.softirq + t.steal;
}

}  // namespace

absl::Status ParseProcStat(std::string_view content, CpuTimes* total,
                           std::vector<CpuTimes>* per_cpu) {
  per_cpu->clear();
  total->name.clear();
  absl::Status status;
  std::string_view first = NextLine(&content);
  std::string_view first_rest = first;
  const std::string_view first_name = NextField(&first_rest);
  if (first_name != "cpu" || CountFields(first) < 8 || !ParseCpuFields(first_rest, total)) {
    status = MalformedError("/proc/stat: bad all-CPU line", first);
  } else {
    total->name.assign(first_name);
  }
  while (!content.empty()) {
    const std::string_view line = NextLine(&content);
    if (line.substr(0, 3) != "cpu") break;
    if (CountFields(line) < 8) continue;
    std::string_view rest = line;
    const std::string_view name = NextField(&rest);
    CpuTimes& t = per_cpu->emplace_back();
    if (!ParseCpuFields(rest, &t)) {
      per_cpu->pop_back();
      if (status.ok()) {
        status = MalformedError("/proc/stat: bad CPU line", line);
      }
      continue;
    }
    t.name.assign(name);
  }
  return status;
}

double BusyPercent(const CpuTimes& previous, const CpuTimes& current) {
  const std::uint64_t all_p = All(previous), all_c = All(current);
  const std::uint64_t busy_p = all_p - previous.idle - previous.iowait;
  const std::uint64_t busy_c = all_c - current.idle - current.iowait;
  if (busy_c <= busy_p) return 0;
  if (all_c <= all_p) return 100;
  const double pct =
      100.0 * static_cast<double>(busy_c - busy_p) / static_cast<double>(all_c - all_p);
  return std::clamp(pct, 0.0, 100.0);
}

absl::StatusOr<std::vector<double>> PerCpuBusyPercent(const std::vector<CpuTimes>& previous,
                                                      const std::vector<CpuTimes>& current) {
  if (previous.size() != current.size()) {
    return absl::FailedPreconditionError(
        "received two CPU counts: " + std::to_string(previous.size()) +
        " != " + std::to_string(current.size()));
  }
  std::vector<double> out(current.size());
  for (std::size_t i = 0; i < current.size(); ++i) out[i] = BusyPercent(previous[i], current[i]);
  return out;
}

CpuReader::CpuReader(std::string root) : path_(JoinRoot(root, "/proc/stat")), buf_(8192) {
  CpuReading reference;
  Read(&reference);
}

void CpuReader::Read(CpuReading* out) {
  out->percents.clear();
  out->total_percent.reset();
  absl::StatusOr<std::string_view> content = buf_.Read(path_);
  if (!content.ok()) {
    out->times.clear();
    out->times_error = out->percents_error = out->total_error = content.status();
    return;
  }
  out->times_error = ParseProcStat(*content, &total_, &out->times);
  const bool total_ok = total_.name == "cpu";

  absl::StatusOr<std::vector<double>> percents = PerCpuBusyPercent(prev_per_cpu_, out->times);
  if (percents.ok()) {
    out->percents = *std::move(percents);
    out->percents_error = absl::OkStatus();
  } else {
    out->percents_error = percents.status();
  }
  prev_per_cpu_ = out->times;

  if (!total_ok) {
    out->total_error = out->times_error;
  } else {
    out->total_error = absl::OkStatus();
    // Before any previous reading the reference is boot time (all zeros).
    out->total_percent = BusyPercent(prev_total_.value_or(CpuTimes{}), total_);
    prev_total_ = total_;
  }
}

}  // namespace omra::hoststat
