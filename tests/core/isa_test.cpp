// The run-time choice among a kernel family's forms: the widest form the
// processor runs, pins that refuse what it does not run, and the kernel each
// choice picks. A form needing a feature bit no processor reports stands in
// for one this machine lacks.
#include "core/isa_internal.h"

#include <gtest/gtest.h>

namespace tavorin::core_detail {
namespace {

// A feature no processor reports: CpuHas never sets its bit.
constexpr auto kNowhere = static_cast<CpuFeature>(31);

enum class Form { kNarrow, kMiddle, kWide };

int Narrow() { return 0; }
int Middle() { return 1; }
int Wide() { return 2; }

int Picked(const KernelChoice<Form, 3>& choice) { return choice.Pick(Narrow, Middle, Wide)(); }

TEST(KernelChoiceTest, TakesTheWidestFormThatRuns) {
  const struct {
    const char* name;
    std::initializer_list<CpuFeature> needs[3];
    Form best;
  } cases[] = {
      {"all_run", {{}, {}, {}}, Form::kWide},
      {"widest_missing", {{}, {}, {kNowhere}}, Form::kMiddle},
      {"only_portable", {{}, {kNowhere}, {kNowhere}}, Form::kNarrow},
      {"gap_below_widest", {{}, {kNowhere}, {}}, Form::kWide},
      {"one_of_two_features_missing", {{}, {kCpuAvx2, kNowhere}, {kNowhere}}, Form::kNarrow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KernelChoice<Form, 3> choice(c.needs);
    EXPECT_EQ(choice.Best(), c.best);
    EXPECT_EQ(choice.Active(), c.best);
    EXPECT_EQ(Picked(choice), static_cast<int>(c.best));
  }
}

TEST(KernelChoiceTest, PinsOnlyFormsThatRunAndUnpinsToTheBest) {
  KernelChoice<Form, 3> choice({{}, {}, {kNowhere}});
  EXPECT_FALSE(choice.Runs(Form::kWide));
  EXPECT_FALSE(choice.Pin(Form::kWide));
  EXPECT_EQ(choice.Active(), Form::kMiddle);

  EXPECT_TRUE(choice.Pin(Form::kNarrow));
  EXPECT_EQ(choice.Active(), Form::kNarrow);
  EXPECT_EQ(Picked(choice), 0);
  EXPECT_FALSE(choice.Pin(Form::kWide));  // a refused pin keeps the last one
  EXPECT_EQ(choice.Active(), Form::kNarrow);
  EXPECT_EQ(choice.Best(), Form::kMiddle);

  choice.Unpin();
  EXPECT_EQ(choice.Active(), Form::kMiddle);
  EXPECT_EQ(Picked(choice), 1);
}

// A family's test hook reads kAuto as the processor's choice.
TEST(KernelChoiceTest, IsaHooksReadAutoAsTheProcessorsChoice) {
  KernelChoice<Isa, 3> choice({{}, {}, {kNowhere}});
  EXPECT_TRUE(RunsIsa(choice, Isa::kAuto));
  EXPECT_TRUE(RunsIsa(choice, Isa::kAvx2));
  EXPECT_FALSE(RunsIsa(choice, Isa::kAvx512));
  PinIsa(choice, Isa::kPortable);
  EXPECT_EQ(choice.Active(), Isa::kPortable);
  PinIsa(choice, Isa::kAuto);
  EXPECT_EQ(choice.Active(), Isa::kAvx2);
}

}  // namespace
}  // namespace tavorin::core_detail
