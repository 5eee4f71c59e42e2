#include "hardware/tables.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <memory>

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "re2/re2.h"

namespace omra::hardware {

namespace {

std::string LeftPad(std::string_view part, std::size_t width) {
  std::string out;
  if (part.size() < width) out.assign(width - part.size(), '0');
  out.append(part);
  return out;
}

// A table of (name, pattern) rows where the last matching row decides.
class PatternTable {
 public:
  struct Row {
    std::string_view name;
    std::string_view pattern;
  };

  explicit PatternTable(std::initializer_list<Row> rows) {
    rows_.reserve(rows.size());
    for (const Row& row : rows) {
      rows_.push_back({std::string(row.name), std::make_unique<RE2>(row.pattern)});
    }
  }

  std::string Lookup(std::string_view model) const {
    std::string text(model);
    for (char& c : text) {
      if (c == '_') c = ' ';
    }
    const std::string* found = nullptr;
    for (const auto& row : rows_) {
      if (row.re->ok() && RE2::PartialMatch(text, *row.re)) found = &row.name;
    }
    return found == nullptr ? "unknown" : *found;
  }

 private:
  struct Compiled {
    std::string name;
    std::unique_ptr<RE2> re;
  };
  std::vector<Compiled> rows_;
};

const PatternTable& ManufactureTable() {
  static const PatternTable table{
      {"HGST", R"(\bWUH721414ALE6L4)"},
      {"Intel", R"(\bINTEL\b)"},
      {"Samsung", R"(\bSAMSUNG\b)"},
      {"Micron", R"(\bMicron\b)"},
      {"WD", R"(\bWDC\b)"},
      {"HGST", R"(\bHU)"},
      {"HGST", R"(\bHS)"},
      {"HGST", R"(\bHM)"},
      {"HGST", R"(\bDKS2G)"},
      {"Intel", R"(\bSSD)"},
      {"Memblaze", R"(\bP5)"},
      {"Micron", R"(\bMTF)"},
      {"Samsung", R"(\bMZ)"},
      {"SanDisk", R"(\bSDLF)"},
      {"Shannon", R"(\bDirect)"},
      {"Seagate", R"(\bST)"},
      {"Seagate", R"(\bXA)"},
      {"WD", R"(\bWD)"},
      {"WD", R"(\bWU)"},
  };
  return table;
}

const PatternTable& SeriesTable() {
  static const PatternTable table{
      {"SSD.Dell_Intel_S4510", R"(\bSSDSC2KB\w+G8R\b)"},
      {"SSD.HP_Intel_S4500", R"(\bVK\w+WJPE\b)"},
      {"SSD.Intel_S4500", R"(\bSSDSC2KB\w+G7\b)"},
      {"SSD.Intel_S4510", R"(\bSSDSC2KB\w+G8\b)"},
      {"SSD.Intel_S4520", R"(\bSSDSC2KB\w+Z\b)"},
      {"SSD.Micron_5100_ECO", R"(\bMTF\w+TCB\b)"},
      {"SSD.Micron_5100_ECO", R"(\bMicron\w+TCB\b)"},
      {"SSD.Micron_5100_PRO", R"(\bMTF\w+TBY\b)"},
      {"SSD.Micron_5100_PRO", R"(\bMicron\w+TBY\b)"},
      {"SSD.Micron_5200_PRO", R"(\bMTF\w+TDD\b)"},
      {"SSD.Micron_5200_PRO", R"(\bMicron\w+TDD\b)"},
      {"SSD.Micron_5200_ECO", R"(\bMTF\w+TDC\b)"},
      {"SSD.Micron_5200_ECO", R"(\bMicron\w+TDC\b)"},
      {"SSD.Micron_5300_PRO", R"(\bMTF\w+TDS\b)"},
      {"SSD.Micron_5300_PRO", R"(\bMicron\w+TDS\b)"},
      {"SSD.Samsung_PM863", R"(\bMZ7LM\w+HCGR)"},
      {"SSD.Samsung_PM863", R"(\bMZ7LM\w+HCHP)"},
      {"SSD.Samsung_PM863", R"(\bMZ7LM\w+HCJM)"},
      {"SSD.Samsung_PM863A", R"(\bMZ7LM\w+HMHQ)"},
      {"SSD.Samsung_PM863A", R"(\bMZ7LM\w+HMJP)"},
      {"SSD.Samsung_PM863A", R"(\bMZ7LM\w+HMLP)"},
      {"SSD.Samsung_PM883", R"(\bMZ7LH)"},
      {"SSD.Samsung_PM893", R"(\bMZ7L3)"},
      {"NVME.DAPUSTOR_Haishen", R"(\bDPH311)"},
      {"NVME.DERA_D5457", R"(\bP34UTM)"},
      {"NVME.Huawei_ES3600V3", R"(\bHWE32P43)"},
      {"NVME.Huawei_ES3600V5", R"(\bHWE52P43)"},
      {"NVME.INSPUR_NS8500G1", R"(\bINSPUR-NS8500G1)"},
      {"NVME.INSPUR_NS8600G1", R"(\bINSPUR-NS8600G1)"},
      {"NVME.INSPUR_NS8510G1", R"(\bINSPUR-NS8510G1)"},
      {"NVME.INSPUR_NS8610G1", R"(\bINSPUR-NS8610G1)"},
      {"NVME.Intel_P4510", R"(\bSSDPE2KX)"},
      {"NVME.Intel_P4610", R"(\bSSDPE2KE)"},
      {"NVME.Intel_P5510", R"(\bSSDPF2KX)"},
      {"NVME.Intel_P4800X", R"(\bSSDPE21K)"},
      {"NVME.Intel_P5800X", R"(\bSSDPF21Q)"},
      {"NVME.Memblaze_D700", R"(\bP50D70)"},
      {"NVME.Memblaze_D916", R"(\bP5916)"},
      {"NVME.Memblaze_D920", R"(\bP5920)"},
      {"NVME.Memblaze_D926", R"(\bP5926)"},
      {"HDD.SEAGATE_Makara_plus", R"(\bST8000NM0055)"},
      {"HDD.TOSHIBA_MG06ACA", R"(\bMG06ACA800EY)"},
  };
  return table;
}

}  // namespace

std::string pciAddressFormat(std::string_view address) {
  std::vector<std::string_view> parts = SplitAny(address, ".:");
  if (parts.size() == 3) parts.insert(parts.begin(), "0");
  if (parts.size() != 4) return std::string(address);
  return LeftPad(parts[0], 4) + ":" + LeftPad(parts[1], 2) + ":" + LeftPad(parts[2], 2) + "." +
         std::string(parts[3]);
}

const std::vector<RaidModelRow>& RaidModelTable() {
  static const std::vector<RaidModelRow> table{
      {"1000:0097:1000:3090", "LSI/SAS3008"},      {"1000:0017:1d49:0500", "LENOVO/SAS3408"},
      {"1000:0097:1000:000b", "LSI/SAS3008"},      {"1000:00af:1000:3010", "LSI/SAS3408"},
      {"1000:0097:1bd4:001f", "LSI/SAS3008"},      {"1000:0017:19e5:d213", "HUAWEI/SAS3408"},
      {"1000:0097:1bd4:000b", "LSI/SAS3008"},      {"1000:0015:1000:9441", "DELL/SAS3416"},
      {"1000:0097:1000:0097", "SUGON/SAS3008"},    {"1000:0015:1028:1f3d", "DELL/SAS3416"},
      {"1000:0097:1043:860c", "ASUS/SAS3008"},     {"1000:005b:1028:1f34", "DELL/SAS2208"},
      {"1000:005f:1028:1f44", "DELL/SAS3008"},     {"1000:005b:19e5:d205", "HUAWEI/SAS2208"},
      {"1000:0097:152d:89ca", "QUANTA/SAS3008"},   {"1000:005b:1cb8:2240", "SUGON/SAS2208"},
      {"1000:0097:105b:0402", "FOXCONN/SAS3008"},  {"1000:005b:1bd4:0007", "INSPUR/SAS2208"},
      {"1000:0097:1458:1001", "GIGABYTE/SAS3008"}, {"1000:005b:1000:9271", "LSI/SAS2208"},
      {"1000:0097:1458:3008", "GIGABYTE/SAS3008"}, {"1000:0072:1000:0072", "LSI/SAS2008"},
      {"1000:005d:1000:9361", "LSI/SAS3108"},      {"1000:0086:1000:0086", "INSPUR/SAS2308"},
      {"1000:005d:1028:1f42", "DELL/SAS3108"},     {"1000:0087:1000:0087", "HUAWEI/SAS2308"},
      {"1000:005d:1cb8:3108", "SUGON/SAS3108"},    {"1000:0086:15d9:0691", "SUPERMICRO/SAS2308"},
      {"1000:005d:19e5:d207", "HUAWEI/SAS3108"},   {"9005:028d:9005:0555", "H3C/PMC8060"},
      {"1000:005d:1000:936a", "LENOVO/SAS3108"},   {"9005:028f:193d:c460", "H3C/PMC8204"},
      {"1000:00ce:1000:9371", "LSI/SAS3316"},      {"9005:028f:193d:8460", "H3C/PMC8222"},
      {"1000:00ce:1cb8:3316", "SUGON/SAS3316"},    {"9005:028f:1bd4:004a", "INSPUR/PMC8222"},
      {"103c:323b:103c:3354", "HP/GEN8"},          {"103c:3239:103c:21c1", "HP/GEN9"},
      {"103c:3239:103c:21cb", "HP/GEN9"},          {"103c:3239:103c:21c2", "HP/GEN9"},
  };
  return table;
}

std::string RaidModelFromLspci(std::string_view lspci_vn_output) {
  // "." does not match a line end, so both ids must sit on one line.
  static const RE2 ids(R"(\S+\s\S+\s(\w{4}:\w{4}).*Subsystem:\s(\w{4}:\w{4})\s.*)");
  std::string device;
  std::string subsystem;
  if (!RE2::PartialMatch(lspci_vn_output, ids, &device, &subsystem)) return "unknown";
  const std::string key = device + ":" + subsystem;
  for (const RaidModelRow& row : RaidModelTable()) {
    if (row.key == key) return std::string(row.model);
  }
  return "unknown";
}

std::string pci2RaidModel(const BoardContext& context, std::string_view address) {
  ExecResult result =
      context.Run(context.tools.lspci, {"-vn", "-s", pciAddressFormat(address)});
  if (!result.error.ok()) return "unknown";
  return RaidModelFromLspci(result.output);
}

std::string model2Manufacture(std::string_view model) { return ManufactureTable().Lookup(model); }

std::string model2Series(std::string_view model) { return SeriesTable().Lookup(model); }

std::string PciDeviceDetail::DriverName() const {
  auto it = fields.find("Kernel driver in use");
  return it == fields.end() ? "" : it->second;
}

PciDeviceDetail ParsePciDeviceDetail(std::string_view lspci_v_output) {
  static const RE2 line_re(R"(\s+(.*?)\s*:\s+(.*)\s*)");
  PciDeviceDetail detail;
  for (std::string_view line : SplitAny(lspci_v_output, "\n")) {
    std::string key;
    std::string value;
    if (!RE2::PartialMatch(line, line_re, &key, &value)) continue;
    value = std::string(TrimSpace(value));
    detail.fields[key] = value;
    detail.lines.emplace_back(std::move(key), std::move(value));
  }
  return detail;
}

absl::StatusOr<PciDeviceDetail> LookupPciDevice(const BoardContext& context,
                                                std::string_view address) {
  ExecResult result = context.Run(context.tools.lspci, {"-v", "-s", pciAddressFormat(address)});
  if (!result.error.ok()) return result.error;
  return ParsePciDeviceDetail(result.output);
}

std::uint64_t sizeFormatUint(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, int>, 19> kUnits{{
      {"B", 0},  {"K", 1},  {"KB", 1}, {"KIB", 1}, {"M", 2},  {"MB", 2},  {"MIB", 2},
      {"G", 3},  {"GB", 3}, {"GIB", 3}, {"T", 4},  {"TB", 4}, {"TIB", 4}, {"P", 5},
      {"PB", 5}, {"PIB", 5}, {"E", 6},  {"EB", 6}, {"EIB", 6},
  }};
  std::string upper(TrimSpace(text));
  for (char& c : upper) c = absl::ascii_toupper(static_cast<unsigned char>(c));
  std::size_t letter = 0;
  while (letter < upper.size() && !absl::ascii_isalpha(static_cast<unsigned char>(upper[letter]))) {
    ++letter;
  }
  // Tools print "446.625 GB": blanks between number and unit are allowed
  // (reading such sizes as 0 would lose every size the tools report).
  const std::string_view number = TrimSpace(std::string_view(upper.data(), letter));
  const std::string_view unit(upper.data() + letter, upper.size() - letter);

  // A plain decimal number: digits with an optional fraction, nothing else.
  bool digits = false;
  bool dot = false;
  for (char c : number) {
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      return 0;
    }
  }
  if (!digits) return 0;
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return 0;

  for (const auto& [name, power] : kUnits) {
    if (name != unit) continue;
    const double bytes = std::ldexp(value, 10 * power);
    // 2^64 and above do not fit; such a size is not a size a tool reports.
    if (!(bytes < 18446744073709551616.0)) return 0;
    return static_cast<std::uint64_t>(bytes);
  }
  return 0;
}

std::string ToolPathWithBackup(const std::string& path, bool any_error) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return path;
  if (any_error || errno == ENOENT) return path + ".bak";
  return path;
}

std::vector<std::string_view> SplitAny(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (separators.find(text[i]) != std::string_view::npos) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(text.substr(start));
  return parts;
}

std::string_view TrimSpace(std::string_view text) {
  const auto space = [](char c) { return absl::ascii_isspace(static_cast<unsigned char>(c)); };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

bool ParseWholeNumber(std::string_view text, std::int64_t* value) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return false;
  }
  if (text.empty()) return false;
  std::int64_t parsed = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if (value != nullptr) *value = parsed;
  return true;
}

}  // namespace omra::hardware
