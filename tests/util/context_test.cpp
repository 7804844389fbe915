#include "service/util/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace morvath {
namespace {

TEST(Context, ValuesDeadlinesAndCancellation) {
  auto bg = Context::Background();
  EXPECT_TRUE(bg.Err().has_value());
  auto withv = bg.WithValue("queue", std::string("q1"));
  ASSERT_NE(withv.ValueAs<std::string>("queue"), nullptr);
  EXPECT_EQ(*withv.ValueAs<std::string>("queue"), "q1");
  EXPECT_EQ(withv.ValueAs<int>("queue"), nullptr);  // wrong type counts as missing
  EXPECT_EQ(bg.Value("queue"), nullptr);

  auto short_ctx = withv.WithTimeout(std::chrono::milliseconds(20));
  auto longer = short_ctx.WithTimeout(std::chrono::hours(1));  // never later than the parent
  EXPECT_EQ(*longer.Deadline(), *short_ctx.Deadline());
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_FALSE(longer.Err().has_value());
  EXPECT_TRUE(longer.Err().error().Is(ErrorKind::kDeadlineExceeded));
  EXPECT_EQ(longer.Err().error().Text(), "context deadline exceeded");
  EXPECT_EQ(*longer.ValueAs<std::string>("queue"), "q1");

  auto [c, cancel] = bg.WithCancel();
  auto child = c.WithValue("x", 1);
  EXPECT_FALSE(child.Done());
  cancel();
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err().error().Text(), "context canceled");
}

}  // namespace
}  // namespace morvath
