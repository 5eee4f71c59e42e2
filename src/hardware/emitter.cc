#include "hardware/emitter.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "hardware/tables.h"

namespace omra::hardware {

namespace {

using metric::MetricSample;
using metric::NewMetric;
using metric::TagMap;

bool IsTrueWord(std::string_view word) {
  return word == "1" || word == "t" || word == "T" || word == "TRUE" || word == "true" ||
         word == "True";
}

double Bit(bool value) { return value ? 1 : 0; }

// What sets one board family apart in the common scheme.
struct StyleRules {
  bool tool_health_from_property;  // "hw_host_disk_tool_health" from "tool_health"
  bool tool_health_always_one;     // ... or always 1
  bool cache;                      // "hw_host_disk_raid_cache"
  bool pd_type_tag;                // "pd_type" on drive samples
  bool kernel_log;                 // "hw_host_disk_kernal_log"
  bool smart_status_only_when_read;  // "hw_host_disk_smart_status" only behind the gate
  bool smart_stat_ok_is_healthy;     // "stat" == "OK" counts as a passed status
  bool shannon_counters;
  std::string_view ctrl_type_key;
  std::string_view location_key;
  enum class Temperature { kWholeThenSmart, kFirstWord, kWhole } temperature;
};

StyleRules RulesFor(BoardStyle style) {
  using T = StyleRules::Temperature;
  switch (style) {
    case BoardStyle::kMegaRaid:
      return {true, false, false, true, true, true, true, false, "ctrl_type", "pd_location",
              T::kWholeThenSmart};
    case BoardStyle::kLsiHba:
      return {false, false, true, false, false, false, true, false, "ctrl_type", "pd_location",
              T::kWholeThenSmart};
    case BoardStyle::kHp:
      return {true, false, true, true, false, false, false, false, "raid_type", "location",
              T::kFirstWord};
    case BoardStyle::kPmc:
      return {false, true, false, true, false, false, false, false, "ctrl_type", "pd_location",
              T::kFirstWord};
    case BoardStyle::kNvme:
      return {false, false, false, true, false, false, false, false, "ctrl_type", "pd_location",
              T::kWhole};
    case BoardStyle::kShannon:
      return {false, false, false, true, false, false, false, true, "ctrl_type", "pd_location",
              T::kWhole};
  }
  return RulesFor(BoardStyle::kNvme);
}

std::optional<double> Temperature(const StyleRules& rules, const PD& pd) {
  std::int64_t whole = 0;
  switch (rules.temperature) {
    case StyleRules::Temperature::kWholeThenSmart:
      if (ParseWholeNumber(pd.Info.Temperature, &whole)) return static_cast<double>(whole);
      return SmartNumber(pd.Smart, "temperature");
    case StyleRules::Temperature::kFirstWord: {
      std::string_view text = pd.Info.Temperature;
      const std::size_t blank = text.find(' ');
      if (blank != std::string_view::npos) text = text.substr(0, blank);
      if (ParseWholeNumber(text, &whole)) return static_cast<double>(whole);
      return std::nullopt;
    }
    case StyleRules::Temperature::kWhole:
      if (ParseWholeNumber(pd.Info.Temperature, &whole)) return static_cast<double>(whole);
      return std::nullopt;
  }
  return std::nullopt;
}

class Emitter {
 public:
  Emitter(BoardStyle style, const std::string& ip) : rules_(RulesFor(style)), ip_(ip) {}

  std::vector<MetricSample> Run(const std::vector<Info>& infos) {
    for (const Info& info : infos) Controller(info);
    return std::move(out_);
  }

 private:
  void Add(std::string metric, double value, const TagMap& tags) {
    out_.push_back(NewMetric(std::move(metric), ip_, value, tags));
  }

  void Controller(const Info& info) {
    const TagMap tags{{"ctrl_id", info.CtrlID}, {std::string(rules_.ctrl_type_key), info.Type}};
    const auto prop = [&](std::string_view key) -> const std::string* {
      auto it = info.Info.find(key);
      return it == info.Info.end() ? nullptr : &it->second;
    };
    if (rules_.tool_health_always_one) {
      Add("hw_host_disk_tool_health", 1, tags);
    } else if (rules_.tool_health_from_property) {
      const std::string* health = prop("tool_health");
      Add("hw_host_disk_tool_health", Bit(health != nullptr && IsTrueWord(*health)), tags);
    }
    if (const std::string* backpower = prop("backpower")) {
      Add("hw_host_disk_raid_back_power", Bit(*backpower == "OK"), tags);
    }
    if (const std::string* stat = prop("stat")) {
      Add("hw_host_disk_raid_controller_stat", Bit(*stat == "OK"), tags);
    }
    if (rules_.cache) {
      if (const std::string* cache = prop("Cache Status")) {
        Add("hw_host_disk_raid_cache", Bit(*cache == "OK"), tags);
      }
    }
    for (const VD& vd : info.VD) {
      TagMap vd_tags = tags;
      vd_tags["vid"] = vd.VID;
      vd_tags["vd_type"] = vd.Type;
      Add("hw_host_disk_raid_logical", Bit(vd.Health), vd_tags);
    }
    for (const PD& pd : info.PD) Drive(info, pd);
  }

  void Drive(const Info& info, const PD& pd) {
    TagMap tags{{"ctrl_id", info.CtrlID},
                {std::string(rules_.ctrl_type_key), info.Type},
                {std::string(rules_.location_key), pd.Location},
                {"protocol", pd.Protocol},
                {"manufacture", pd.Info.Manufacture}};
    if (rules_.pd_type_tag) tags["pd_type"] = pd.Type;

    Add("hw_host_disk_raid_physical", Bit(pd.Health), tags);
    if (rules_.kernel_log) {
      const std::string& event = pd.Info.LastEvent;
      const bool bad = event.find("Unexpected sense: PD") != std::string::npos ||
                       event.find("Command timeout") != std::string::npos;
      Add("hw_host_disk_kernal_log", Bit(bad), tags);
    }
    if (std::optional<double> temperature = Temperature(rules_, pd)) {
      Add("hw_host_disk_pd_temperature", *temperature, tags);
    }
    if (rules_.shannon_counters) {
      Add("hw_host_disk_raid_ssd_crc", static_cast<double>(pd.Info.SeuCrcError), tags);
      Add("hw_host_disk_raid_ssd_uecc", static_cast<double>(pd.Info.SeuEccError), tags);
    }

    const std::optional<std::string> stat = SmartText(pd.Smart, "stat");
    const bool gate = !pd.Smart.empty() && stat == "OK";
    if (gate || !rules_.smart_status_only_when_read) {
      bool healthy = SmartBool(pd.Smart, "health") == true;
      if (!healthy && rules_.smart_stat_ok_is_healthy) healthy = stat == "OK";
      Add("hw_host_disk_smart_status", Bit(healthy), tags);
    }
    if (gate && pd.Type == "SSD") SolidState(pd, tags);
  }

  void SolidState(const PD& pd, const TagMap& tags) {
    const SmartRecord& smart = pd.Smart;
    const std::string& maker = pd.Info.Manufacture;
    const bool has_product_id = smart.find("ata_additional_product_id") != smart.end();
    const std::string product_id = SmartText(smart, "ata_additional_product_id").value_or("");
    const auto emit_number = [&](std::string metric, std::string_view key) {
      if (std::optional<double> value = SmartNumber(smart, key)) Add(std::move(metric), *value, tags);
    };

    const double life = maker == "HP" ? static_cast<double>(pd.Info.LifeRemain)
                                      : SmartNumber(smart, "life_remain").value_or(0);
    Add("hw_host_disk_raid_ssd_lifetime", life, tags);
    if (has_product_id && product_id != "DELL") emit_number("hw_host_disk_raid_ssd_uecc", "uecc");
    if (maker == "Intel" || maker == "Samsung") {
      emit_number("hw_host_disk_raid_ssd_crc", "end_to_end_err");
    }
    if ((maker == "Samsung" || maker == "Micron" || maker == "Intel") && has_product_id &&
        product_id.find("DELL") == std::string::npos) {
      emit_number("hw_host_disk_raid_ssd_rsvd", "unused_rsvd_blk");
    }
    if (maker == "Samsung" || maker == "SanDisk") {
      emit_number("hw_host_disk_raid_ssd_reallocated_sector", "reallocated_sector");
      emit_number("hw_host_disk_raid_ssd_damaged_block", "runtime_bad_block");
    }
    if (maker == "Micron") emit_number("hw_host_disk_raid_ssd_read_err", "raw_read_err_rate");
  }

  const StyleRules rules_;
  const std::string& ip_;
  std::vector<MetricSample> out_;
};

}  // namespace

std::vector<metric::MetricSample> EmitSamples(BoardStyle style, const std::string& ip,
                                              const std::vector<Info>& infos) {
  return Emitter(style, ip).Run(infos);
}

}  // namespace omra::hardware
