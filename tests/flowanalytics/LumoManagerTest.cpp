/*
 * Checks the state the process-wide manager keeps and how a configuration profile matches ports.
 * The first test writes a profile, a host identity and an export interval through the manager's
 * setters, reads them back and then clears them, since the instance outlives the test. The second
 * works on a profile of its own, without the manager, and looks at the set of port keys behind
 * IsLspEnabled.
 */
#include <gtest/gtest.h>

#include "flowanalytics/CDFWLumoConfigProfile.h"
#include "flowanalytics/CDFWLumoManager.h"

namespace pyr::lumo {
namespace {

TEST(LumoManager, OneInstanceWhoseStateReadsBackAsCopies) {
    CDFWLumoManager* manager = CDFWLumoManager::GetInstance();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager, CDFWLumoManager::GetInstance());

    auto profile = std::make_shared<CDFWLumoConfigProfile>();
    manager->SetLumoProfile(profile);
    EXPECT_EQ(manager->GetLumoProfile(), profile);
    manager->SetHostUuid("6f1d3c2e-0000-4000-8000-000000000001");
    manager->SetHostType(LUMO_HOST_BMS, "pyr-bms");
    manager->SetExportInterval(5);
    EXPECT_EQ(manager->GetHostUuid(), "6f1d3c2e-0000-4000-8000-000000000001");
    EXPECT_EQ(manager->GetHostType(), LUMO_HOST_BMS);
    EXPECT_EQ(manager->GetHostTypeName(), "pyr-bms");
    EXPECT_EQ(manager->GetExportInterval(), 5);

    manager->SetLumoProfile(nullptr);
    manager->SetHostUuid("");
    manager->SetHostType(LUMO_HOST_NONE, "");
    manager->SetExportInterval(0);
    // The count is back at 1 because the manager dropped its reference when it was given nullptr.
    EXPECT_EQ(profile.use_count(), 1);
}

TEST(LumoConfigProfile, EnabledPortsCompareAllSixteenBytes) {
    CDFWLumoConfigProfile profile;
    EXPECT_FALSE(profile.appliedToLSPConfigured);
    EXPECT_FALSE(profile.IsLspEnabled(1, 2));

    profile.SetAppliedLspsForTest({MakeLumoUuidKey(1, 2), MakeLumoUuidKey(0x0100000000000000ULL, 0)});
    EXPECT_TRUE(profile.appliedToLSPConfigured);
    EXPECT_TRUE(profile.IsLspEnabled(1, 2));
    // Swapped halves make a different key, as does a change in the low half alone.
    EXPECT_FALSE(profile.IsLspEnabled(2, 1));
    EXPECT_FALSE(profile.IsLspEnabled(1, 3));
    EXPECT_TRUE(profile.IsLspEnabled(0x0100000000000000ULL, 0));
    // Halves in little-endian memory: the high half's low byte comes first, so (1 << 56, 0) sorts before (1, 2).
    auto lsps = profile.GetAppliedLspUuids();
    ASSERT_EQ(lsps.size(), 2u);
    EXPECT_EQ(*lsps.begin(), MakeLumoUuidKey(0x0100000000000000ULL, 0));
}

}  // namespace
}  // namespace pyr::lumo
