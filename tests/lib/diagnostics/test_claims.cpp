// Claimed spool files (crash records, report bundles, telemetry batches)
// go back to their folder once their claim is 10 minutes old.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "lib/diagnostics_identity.h"
#include "support/test_util.h"

TEST(DiagnosticsClaims, StaleClaimsReturnFreshAndFutureOnesStay) {
    const u64 now = 1700000000000ull;
    struct Case {
        const char *name;
        const char *suffix; // what follows the mark, or null for no claim
        u64 claimed;
        bool claim;
        bool returned;
    } cases[] = {
        {"stale.jxcrash", "", now - 600000, true, true},
        {"old.rpt", "", now - 3600000, true, true},
        {"fresh.jxcrash", "", now - 599999, true, false},
        {"future.tlm", "", now + 60000, true, false},
        {"plain.jxcrash", nullptr, 0, false, false},
    };
    TempDir dir;
    for (const Case &c : cases) {
        std::string base = dir.join(c.name);
        std::string path = c.suffix ? base + DIAGNOSTICS_CLAIM_MARK + std::to_string(c.claimed) : base;
        ASSERT_TRUE(write_file(path, "x"));
        EXPECT_EQ(diagnostics_return_stale_claim(path.c_str(), now), c.claim) << c.name;
        EXPECT_EQ(access(base.c_str(), F_OK) == 0, c.returned || !c.suffix) << c.name;
        EXPECT_EQ(access(path.c_str(), F_OK) == 0, !c.returned) << c.name;
    }
}
