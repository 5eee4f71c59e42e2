#include "hardware/records.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace omra::hardware {
namespace {

TEST(RecordsTest, SmartReadsAreTyped) {
  const SmartRecord smart = {{"stat", std::string("OK")}, {"health", true}, {"temperature", 31.0}};
  EXPECT_EQ(SmartText(smart, "stat"), "OK");
  EXPECT_EQ(SmartBool(smart, "health"), true);
  EXPECT_EQ(SmartNumber(smart, "temperature"), 31.0);
  // Another kind of value, or no value, reads as absent.
  EXPECT_EQ(SmartNumber(smart, "stat"), std::nullopt);
  EXPECT_EQ(SmartBool(smart, "temperature"), std::nullopt);
  EXPECT_EQ(SmartText(smart, "health"), std::nullopt);
  EXPECT_EQ(SmartText(smart, "sn"), std::nullopt);
}

TEST(RecordsTest, JsonTextOfNumbersAndTexts) {
  const std::pair<nlohmann::json, const char*> cases[] = {
      {nlohmann::json(0), "0"},        {nlohmann::json(-3), "-3"},
      {nlohmann::json(12u), "12"},     {nlohmann::json(1.5), "1.5"},
      {nlohmann::json("-"), "-"},      {nlohmann::json(true), "true"},
      {nlohmann::json(), ""},          {nlohmann::json::array({1}), ""},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(JsonText(value), want) << value.dump();
}

TEST(RecordsTest, JsonRenderingUsesFieldNames) {
  Info info;
  info.Type = "pmc";
  info.CtrlID = "1";
  info.Info["Controller Model"] = "PM8060";
  PD pd;
  pd.Location = "0,3";
  pd.Info.DG = 0;
  pd.Info.Model = "MZ7LH960HAJR";
  pd.Smart = {{"stat", std::string("OK")}, {"health", false}, {"uecc", 2.0}};
  pd.Size = 1024;
  info.PD.push_back(pd);
  VD vd;
  vd.VID = "0";
  vd.Info["DG"] = "0";
  vd.PD.push_back(pd);
  info.VD.push_back(vd);

  const nlohmann::json j = info;
  EXPECT_EQ(j.at("Type"), "pmc");
  EXPECT_EQ(j.at("CtrlID"), "1");
  EXPECT_EQ(j.at("Info").at("Controller Model"), "PM8060");
  const nlohmann::json& drive = j.at("PD").at(0);
  EXPECT_EQ(drive.at("Location"), "0,3");
  EXPECT_EQ(drive.at("Size"), 1024);
  EXPECT_EQ(drive.at("Info").at("DG"), 0);
  EXPECT_EQ(drive.at("Info").at("Model"), "MZ7LH960HAJR");
  EXPECT_EQ(drive.at("Info").at("LifeRemain"), 0.0);
  EXPECT_EQ(drive.at("Smart"), nlohmann::json::parse(R"({"stat":"OK","health":false,"uecc":2.0})"));
  EXPECT_EQ(j.at("VD").at(0).at("Info").at("DG"), "0");
  EXPECT_EQ(j.at("VD").at(0).at("PD").at(0).at("Location"), "0,3");
  EXPECT_EQ(drive.at("Info").size(), 23u);  // every PdInfo field
}

}  // namespace
}  // namespace omra::hardware
