// Which file the sorter starts as its deduplicator, where other accounts
// may create names in the folder (a sticky shared folder). The refusals
// that a look ahead of the start can see are run whole, with the built
// programs, in shared_folder_test.cc.
#include <gtest/gtest.h>

#include <string>

#include "sorter/sorter_run.h"
#include "tests/fake_platform.h"

namespace {

TEST(DeduplicatorStartTest, AProgramPutAtTheNameAsItStartsIsNotStarted) {
  // Another account creates the deduplicator's name just before the start:
  // where it was missing, or after removing a folder of its own there. The
  // file that the start finds is the one checked, and root's sorter does
  // not run it.
  for (bool folder_first : {false, true}) {
    SCOPED_TRACE(folder_first ? "a folder of theirs first" : "missing first");
    FakePlatform os;
    os.SetOwner("", FakePlatform::kOwner, 01777);
    if (folder_first) {
      os.MakeFolder("Mellick");
      os.SetOwner("Mellick", FakePlatform::kOther, 0755);
    }
    os.RunAs(FakePlatform::kRoot);
    bool planted = false;
    os.SetHook([&planted](FakePlatform& fs, int) {
      if (planted || std::string(fs.call_in_progress()) != "cannot start") return;
      fs.Erase("Mellick");
      planted = fs.PutAs(FakePlatform::kOther, "Mellick", "#!/bin/sh\n");
    });
    const std::string path = FakePlatform::PathOf("Mellick");
    const Status status = RunDeduplicatorPass(os, path);
    ASSERT_TRUE(planted);
    EXPECT_TRUE(os.started().empty());
    EXPECT_EQ(status.ToString().rfind("will not start " + path + ": it belongs to uid 1001", 0),
              0u)
        << status.ToString();
  }
}

}  // namespace
