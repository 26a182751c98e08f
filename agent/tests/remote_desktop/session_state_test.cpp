#include "remote_desktop/session_state.hpp"

#include <gtest/gtest.h>

namespace tarq::session_state {
namespace {

using S = DesktopState;

TEST(DesktopStateTracker, Thresholds) {
    const std::tuple<uint32_t, uint32_t, uint32_t> cases[] = {{2, 10, 5}, {0, 10, 5}, {2, 1, 1}, {3, 10, 3}, {10, 0, 1}};
    for (auto [interval, reminder, threshold] : cases)
        EXPECT_EQ(DesktopStateTracker(interval, reminder).threshold(), threshold) << interval << "/" << reminder;
}

TEST(DesktopStateTracker, ChangeNoticesAndReminders) {
    DesktopStateTracker t(2, 10);
    auto shared = t.shared_state();
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(t.observe(S::Interactive).empty());
    EXPECT_EQ(shared->get(), S::Interactive);

    EXPECT_EQ(t.observe(S::Locked), (std::vector<Notice>{{"session.locked", "warning", "Remote workstation is locked"}}));
    EXPECT_EQ(shared->get(), S::Locked);
    const std::vector<Notice> reminder{{"session.locked", "warning", "Remote workstation is still locked"}};
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(t.observe(S::Locked).empty());
        EXPECT_EQ(t.observe(S::Locked), reminder);  // after the 5th and the 10th repeat
    }
    EXPECT_TRUE(t.observe(S::Locked).empty());

    // A new state restarts the count.
    EXPECT_EQ(t.observe(S::NoUser), (std::vector<Notice>{{"session.no_user", "warning",
                                                          "No interactive user is signed in on the remote workstation"}}));
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(t.observe(S::NoUser).empty());
    EXPECT_EQ(t.observe(S::NoUser), (std::vector<Notice>{{"session.no_user", "warning",
                                                          "Still no interactive user is signed in on the remote "
                                                          "workstation"}}));
    EXPECT_EQ(t.observe(S::SecureDesktop),
              (std::vector<Notice>{{"session.secure_desktop", "warning",
                                    "Remote workstation is showing a UAC / secure desktop prompt"}}));
    DesktopStateTracker every(2, 1);
    every.observe(S::SecureDesktop);
    EXPECT_EQ(every.observe(S::SecureDesktop),
              (std::vector<Notice>{{"session.secure_desktop", "warning",
                                    "Remote workstation is still showing a UAC / secure desktop prompt"}}));

    EXPECT_EQ(t.observe(S::Interactive), (std::vector<Notice>{{"session.interactive", "info", "Remote desktop is active"}}));
    EXPECT_TRUE(t.observe(S::Interactive).empty());
    EXPECT_EQ(shared->get(), S::Interactive);
    EXPECT_EQ(debug_name(S::SecureDesktop), "SecureDesktop");
}

}  // namespace
}  // namespace tarq::session_state
