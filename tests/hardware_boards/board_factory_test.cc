// The kind table creates the board of each detected controller kind.
#include <memory>

#include "gtest/gtest.h"
#include "hardware/boards/hp.h"
#include "hardware/boards/lsi_hba.h"
#include "hardware/boards/megaraid.h"
#include "hardware/boards/nvme.h"
#include "hardware/boards/pmc.h"
#include "hardware/boards/shannon.h"
#include "hardware/collector.h"

namespace omra::hardware {
namespace {

template <typename T>
bool Is(const std::unique_ptr<BoardCollector>& board) {
  return dynamic_cast<T*>(board.get()) != nullptr;
}

TEST(BoardFactoryTest, EveryKnownKindGetsItsBoard) {
  EXPECT_TRUE(Is<LsiRaid>(NewBoard("lsi_raid", BoardContext{})));
  EXPECT_TRUE(Is<DellRaid>(NewBoard("dell_raid", BoardContext{})));
  EXPECT_TRUE(Is<LsiSAS2>(NewBoard("lsi_sas2", BoardContext{})));
  EXPECT_TRUE(Is<LsiSAS3>(NewBoard("lsi_sas3", BoardContext{})));
  EXPECT_TRUE(Is<HP>(NewBoard("hp", BoardContext{})));
  EXPECT_TRUE(Is<PMC>(NewBoard("pmc", BoardContext{})));
  EXPECT_TRUE(Is<NVME>(NewBoard("nvme", BoardContext{})));
  EXPECT_TRUE(Is<Shannon>(NewBoard("shannon", BoardContext{})));
}

}  // namespace
}  // namespace omra::hardware
