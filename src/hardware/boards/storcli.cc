#include "hardware/boards/storcli.h"

#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"

namespace omra::hardware::storcli {
namespace {

// The first element of "Controllers"; a document without one is unusable.
absl::StatusOr<Json> FirstControllerOf(const Json& doc) {
  const Json* first = FirstElement(FindFold(&doc, "Controllers"));
  if (first == nullptr || !first->is_object()) {
    return absl::InvalidArgumentError("document has no \"Controllers\" element");
  }
  return *first;
}

absl::StatusOr<Json> FirstControllerOf(std::string_view output) {
  absl::StatusOr<Json> doc = ParseJsonObject(output);
  if (!doc.ok()) return doc.status();
  return FirstControllerOf(*doc);
}

// The response object. The tool prints "Response Data" for most commands and
// "ResponseData" for the logical drive detail; either spelling is accepted,
// the preferred one first.
const Json* ResponseOf(const Json& controller, std::string_view preferred = "Response Data") {
  std::string_view other = preferred == "Response Data" ? "ResponseData" : "Response Data";
  if (const Json* data = FindFold(&controller, preferred)) return data;
  return FindFold(&controller, other);
}

// The logical drive list: documented as "Virtual Dirves"; the correct spelling
// is accepted as well.
const Json* VirtualDrivesOf(const Json* response) {
  if (const Json* list = FindFold(response, "Virtual Dirves")) return list;
  return FindFold(response, "Virtual Drives");
}

// White space as regular expressions define it (no vertical tab).
bool IsRegexSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

template <typename Fn>
void ForEachElement(const Json* list, Fn&& fn) {
  if (list == nullptr || !list->is_array()) return;
  for (const Json& element : *list) fn(element);
}

CommandStatus CommandStatusOf(const Json& controller) {
  const Json* status = FindFold(&controller, "Command Status");
  CommandStatus out;
  out.status = TextOf(FindFold(status, "Status"));
  out.first_err_msg = TextOf(FindFold(FirstElement(FindFold(status, "Detailed Status")), "ErrMsg"));
  return out;
}

Json ObjectOrEmpty(const Json* value) {
  if (value != nullptr && value->is_object()) return *value;
  return Json::object();
}

}  // namespace

absl::StatusOr<std::vector<ControllerOverview>> ParseSystemOverview(std::string_view output) {
  absl::StatusOr<Json> ctrl = FirstControllerOf(output);
  if (!ctrl.ok()) return ctrl.status();
  std::vector<ControllerOverview> out;
  ForEachElement(FindFold(ResponseOf(*ctrl), "System Overview"), [&](const Json& entry) {
    ControllerOverview c;
    c.ctl = IntOf(FindFold(&entry, "Ctl"));
    c.model = TextOf(FindFold(&entry, "Model"));
    c.hlth = TextOf(FindFold(&entry, "Hlth"));
    out.push_back(std::move(c));
  });
  return out;
}

absl::StatusOr<ControllerDetail> ParseControllerDetail(std::string_view output) {
  absl::StatusOr<Json> ctrl = FirstControllerOf(output);
  if (!ctrl.ok()) return ctrl.status();
  const Json* data = ResponseOf(*ctrl);
  return ControllerDetail{TextOf(FindFold(data, "PCI Address")),
                          TextOf(FindFold(data, "FW Version"))};
}

absl::StatusOr<BbuResult> ParseBbu(std::string_view output) {
  absl::StatusOr<Json> doc = ParseJsonObject(output);
  if (!doc.ok()) return doc.status();
  absl::StatusOr<Json> ctrl = FirstControllerOf(*doc);
  if (!ctrl.ok()) return ctrl.status();
  BbuResult out;
  out.status = CommandStatusOf(*ctrl);
  out.state = TextOf(FindFold(FirstElement(FindFold(ResponseOf(*ctrl), "BBU_Info")), "State"));
  out.document = std::move(*doc);
  return out;
}

absl::StatusOr<std::string> ParseCachevaultState(std::string_view output) {
  absl::StatusOr<Json> ctrl = FirstControllerOf(output);
  if (!ctrl.ok()) return ctrl.status();
  return TextOf(FindFold(FirstElement(FindFold(ResponseOf(*ctrl), "Cachevault_Info")), "State"));
}

absl::StatusOr<std::map<std::string, std::string>> ParseCcProperties(std::string_view output) {
  absl::StatusOr<Json> ctrl = FirstControllerOf(output);
  if (!ctrl.ok()) return ctrl.status();
  std::map<std::string, std::string> out;
  ForEachElement(FindFold(ResponseOf(*ctrl), "Controller Properties"), [&](const Json& entry) {
    out[TextOf(FindFold(&entry, "Ctrl_Prop"))] = TextOf(FindFold(&entry, "Value"));
  });
  return out;
}

absl::StatusOr<std::vector<DriveEntry>> ParseDriveList(std::string_view output) {
  absl::StatusOr<Json> ctrl = FirstControllerOf(output);
  if (!ctrl.ok()) return ctrl.status();
  std::vector<DriveEntry> out;
  ForEachElement(FindFold(ResponseOf(*ctrl), "Drive Information"), [&](const Json& entry) {
    DriveEntry d;
    d.eid_slt = TextOf(FindFold(&entry, "EID:Slt"));
    d.did = IntOf(FindFold(&entry, "DID"));
    d.state = TextOf(FindFold(&entry, "State"));
    d.dg = ValueOr(FindFold(&entry, "DG"));
    d.size = TextOf(FindFold(&entry, "Size"));
    d.intf = TextOf(FindFold(&entry, "Intf"));
    d.med = TextOf(FindFold(&entry, "Med"));
    d.model = TextOf(FindFold(&entry, "Model"));
    out.push_back(std::move(d));
  });
  return out;
}

absl::StatusOr<Json> ParseDriveDetail(std::string_view output) {
  absl::StatusOr<Json> ctrl = FirstControllerOf(output);
  if (!ctrl.ok()) return ctrl.status();
  return ObjectOrEmpty(ResponseOf(*ctrl));
}

absl::StatusOr<std::vector<VirtualDriveEntry>> ParseVirtualDriveList(std::string_view output) {
  absl::StatusOr<Json> ctrl = FirstControllerOf(output);
  if (!ctrl.ok()) return ctrl.status();
  std::vector<VirtualDriveEntry> out;
  ForEachElement(VirtualDrivesOf(ResponseOf(*ctrl)), [&](const Json& entry) {
    VirtualDriveEntry v;
    v.dg_vd = TextOf(FindFold(&entry, "DG/VD"));
    v.type = TextOf(FindFold(&entry, "TYPE"));
    v.state = TextOf(FindFold(&entry, "State"));
    v.cache = TextOf(FindFold(&entry, "Cache"));
    v.size = TextOf(FindFold(&entry, "Size"));
    out.push_back(std::move(v));
  });
  return out;
}

absl::StatusOr<VirtualDriveCc> ParseVirtualDriveCc(std::string_view output) {
  absl::StatusOr<Json> ctrl = FirstControllerOf(output);
  if (!ctrl.ok()) return ctrl.status();
  const Json* first = FirstElement(VirtualDrivesOf(ResponseOf(*ctrl)));
  VirtualDriveCc out;
  out.progress = ValueOr(FindFold(first, "Progress%"));
  out.status = ValueOr(FindFold(first, "Status"));
  out.time_left = ValueOr(FindFold(first, "Estimated Time Left"));
  return out;
}

absl::StatusOr<Json> ParseVirtualDriveDetail(std::string_view output) {
  absl::StatusOr<Json> ctrl = FirstControllerOf(output);
  if (!ctrl.ok()) return ctrl.status();
  return ObjectOrEmpty(ResponseOf(*ctrl, "ResponseData"));
}

std::map<std::string, std::string> LastSlotEvents(std::string_view output) {
  std::map<std::string, std::string> last;
  constexpr std::string_view kSeparator = "seqNum";
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t end = output.find(kSeparator, start);
    std::string_view block =
        output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (block.find("to ONLINE") != block.npos || block.find("Unexpected sense: PD") != block.npos ||
        block.find("Command timeout") != block.npos) {
      std::map<std::string, std::string, std::less<>> fields;
      for (absl::string_view line :
           absl::StrSplit(absl::string_view(block.data(), block.size()), '\n')) {
        // "key:<white space>value": the key ends at the first ':' that white
        // space follows.
        for (std::size_t i = 0; i + 1 < line.size(); ++i) {
          if (line[i] == ':' && IsRegexSpace(line[i + 1])) {
            fields[std::string(absl::StripAsciiWhitespace(line.substr(0, i)))] =
                std::string(absl::StripAsciiWhitespace(line.substr(i + 1)));
            break;
          }
        }
      }
      auto text = [&fields](std::string_view key) {
        auto it = fields.find(key);
        return it == fields.end() ? std::string() : it->second;
      };
      last[absl::StrCat(text("Enclosure Index"), ":", text("Slot Number"))] =
          text("Event Description");
    }
    if (end == std::string_view::npos) break;
    start = end + kSeparator.size();
  }
  return last;
}

}  // namespace omra::hardware::storcli
