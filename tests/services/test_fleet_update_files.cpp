// The fleet update's state files: a link in a file's place or its temporary
// one is never written through.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/settings.h"
#include "services/fleet_update_files.h"
#include "tests/support/sandbox.h"

using cartest::sandbox;

TEST(UpdateFiles, PlantedLinksAreNeverWrittenThrough) {
  for (const char* planted : {"pending", "pending.new"}) {
    sandbox box;
    const std::string dir = box.path("update");
    std::filesystem::create_directories(dir);
    setenv("CAR_UPDATE_DIR", dir.c_str(), 1);
    car_settings_reload();
    sandbox::write_file(box.path("victim"), "keep");
    ASSERT_EQ(symlink(box.path("victim").c_str(), (dir + "/" + planted).c_str()), 0);
    const bool written = update_write_file(dir + "/pending", "new 1.0.1 old 1.0.0\n");
    EXPECT_EQ(sandbox::read_file(box.path("victim")), "keep") << planted;
    // A link at the file itself is replaced by the rename, as a file would be.
    if (written) {
      EXPECT_EQ(sandbox::read_file(dir + "/pending"), "new 1.0.1 old 1.0.0\n") << planted;
    }
    unsetenv("CAR_UPDATE_DIR");
  }
}
