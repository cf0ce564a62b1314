#include "kestrelvox/tts/kokoro_ane/assets/kokoro_ane_model_cache_migration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kestrelvox/download/download_error.h"
#include "kestrelvox/download/hf_client.h"
#include "kestrelvox/download/model_names.h"
#include "kestrelvox/tts/kokoro_ane/kokoro_ane_error.h"
#include "platform/sys/file_lock.h"
#include "test_support/base/capture_log.h"
#include "test_support/base/text_file.h"
#include "test_support/kokoro/kokoro_hub_test.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
namespace kit = test_support::kokoro;
using Snapshot = std::map<std::string, std::string>;
using Coordinator = KokoroAneModelCacheMigrationCoordinator;

const std::string albert = ModelNames::KokoroAne::albert;
const std::string alignment = ModelNames::KokoroAne::alignment;

class KokoroAneModelCacheMigrationTest : public kit::KokoroHubTest {
 protected:
  fs::path folder() const { return repoFolder("ANE"); }
  void repair() { Coordinator::shared().repairIfNeeded(Repo::kokoroAne, defaultRoot(), folder()); }
  // The log of a repair, with what it threw, if anything, in `error`.
  std::string repairLogged(std::string& error) {
    return test_support::captureLog([&] {
      try {
        repair();
      } catch (const std::exception& e) {
        error = e.what();
      }
    });
  }
  // The folder as a complete, current download leaves it.
  Snapshot current() {
    test_support::TemporaryDirectory other;
    kit::installVariantFolder(other / "ANE", "ANE", options);
    return kit::folderSnapshot(other / "ANE");
  }
  fs::path backup(const std::string& name) const { return folder() / (name + Coordinator::backupSuffix); }
};

TEST_F(KokoroAneModelCacheMigrationTest, MarkerTest) {
  test_support::TemporaryDirectory scratch;
  kit::writeStageBundle(scratch.path(), "Marked.mlmodelc", kit::StageProgram::marked);
  kit::writeStageBundle(scratch.path(), "Legacy.mlmodelc", kit::StageProgram::legacy);
  kit::writeStageBundle(scratch.path(), "NoProgram.mlmodelc", kit::StageProgram::missing);
  test_support::writeTextFile(scratch / "Empty.mlmodelc" / "model.mil", "");
  EXPECT_EQ(KokoroAneModelCompatibility::flexibleShapeAttribute().size(), 27u);
  EXPECT_EQ(KokoroAneModelCompatibility::existingBundlesRequiringMigration(
                scratch.path(), {"Marked.mlmodelc", "Legacy.mlmodelc", "NoProgram.mlmodelc", "Empty.mlmodelc",
                                 "Absent.mlmodelc"}),
            (std::vector<std::string>{"Empty.mlmodelc", "Legacy.mlmodelc", "NoProgram.mlmodelc"}));
}

// Each case starts from the current folder, changes it, repairs, and
// compares the whole folder afterwards.
TEST_F(KokoroAneModelCacheMigrationTest, StartingFolders) {
  const auto legacyBundle = [this](const std::string& name) {
    fs::remove_all(folder() / name);
    kit::writeStageBundle(folder(), name, kit::StageProgram::legacy);
  };
  const struct {
    const char* name;
    std::function<void()> prepare;
    bool offline;
    // Otherwise the folder ends as a current download leaves it.
    bool endsAsPrepared;
    std::string error;
    std::string warning;
    bool downloads;
  } cases[] = {
      {"all marked", [] {}, false, false, "", "", false},
      {"a bundle without a program",
       [&] { fs::remove(folder() / albert / "model.mil"); }, false, false, "",
       "Replacing legacy Kokoro ANE bundles without OS 27 flexible-shape metadata: KokoroAlbert.mlmodelc", true},
      {"two legacy bundles, sorted in the warning",
       [&] { legacyBundle(alignment); legacyBundle(albert); }, false, false, "",
       "Replacing legacy Kokoro ANE bundles without OS 27 flexible-shape metadata: KokoroAlbert.mlmodelc, "
       "KokoroAlignment.mlmodelc",
       true},
      {"two legacy bundles offline", [&] { legacyBundle(alignment); legacyBundle(albert); }, true, true,
       DownloadError::networkDisabled("download(kokoro-82m-coreml/ANE)").what(),
       "Replacing legacy Kokoro ANE bundles without OS 27 flexible-shape metadata: KokoroAlbert.mlmodelc, "
       "KokoroAlignment.mlmodelc",
       false},
      // A process that ended after the move, before the new copy arrived.
      {"backup only", [&] { legacyBundle(albert); fs::rename(folder() / albert, backup(albert)); }, false, false, "",
       "KokoroAlbert.mlmodelc", true},
      {"backup beside a complete new bundle",
       [&] { fs::copy(folder() / albert, backup(albert)); }, false, false, "", "", false},
      // An interrupted download: marked, but without its compiled data.
      {"backup beside an incomplete new bundle",
       [&] { legacyBundle(albert); fs::rename(folder() / albert, backup(albert));
             kit::writeStageBundle(folder(), albert); fs::remove(folder() / albert / "coremldata.bin"); },
       false, false, "", "KokoroAlbert.mlmodelc", true},
  };
  for (const auto& c : cases) {
    fs::remove_all(folder());
    kit::installVariantFolder(folder(), "ANE", options);
    c.prepare();
    const Snapshot prepared = kit::folderSnapshot(folder());
    hub->clearRequests();
    HFClient::setOfflineMode(c.offline);
    std::string error;
    const std::string log = repairLogged(error);
    HFClient::setOfflineMode(false);
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(kit::folderSnapshot(folder()), c.endsAsPrepared ? prepared : current()) << c.name;
    EXPECT_EQ(fileRequests().empty(), !c.downloads) << c.name;
    if (c.warning.empty()) {
      EXPECT_EQ(log.find("Replacing legacy"), std::string::npos) << c.name << log;
    } else {
      EXPECT_TRUE(test_support::loggedAtWarningOrAbove(log, c.warning)) << c.name << log;
    }
  }
}

TEST_F(KokoroAneModelCacheMigrationTest, ReplacementStillUnmarkedIsRolledBack) {
  options.program = kit::StageProgram::legacy;
  serve();
  kit::installVariantFolder(folder(), "ANE", options);
  fs::remove_all(folder() / alignment);
  kit::writeStageBundle(folder(), alignment, kit::StageProgram::missing);
  const Snapshot prepared = kit::folderSnapshot(folder());
  const auto error = kit::thrown<KokoroAneError>([&] { test_support::captureLog([&] { repair(); }); });
  ASSERT_TRUE(error);
  EXPECT_STREQ(error->what(),
               "KokoroAne download failed: Replacement bundles still lack FlexibleShapeInformation: "
               "KokoroAlbert.mlmodelc, KokoroAlignment.mlmodelc, KokoroNoise_v2.mlmodelc, "
               "KokoroPostAlbert.mlmodelc, KokoroProsody.mlmodelc, KokoroTail_v2.mlmodelc, KokoroVocoder.mlmodelc");
  EXPECT_EQ(kit::folderSnapshot(folder()), prepared);
}

// A recovery that meets another process's download in a bundle leaves that
// download and the backup alone, for a later recovery to finish.
TEST_F(KokoroAneModelCacheMigrationTest, ABundleAnotherDownloadWritesIntoKeepsItsBackup) {
  kit::installVariantFolder(folder(), "ANE", options);
  fs::remove_all(folder() / albert);
  kit::writeStageBundle(folder(), albert, kit::StageProgram::legacy);
  fs::rename(folder() / albert, backup(albert));
  kit::writeStageBundle(folder(), albert);
  const fs::path data = folder() / albert / "coremldata.bin";
  fs::remove(data);
  test_support::writeTextFile(data.string() + ".partial", "half");
  const auto held = platform::sys::FileLock::acquire(data.string() + ".partial.lock");
  const Snapshot backedUp = kit::folderSnapshot(backup(albert));
  std::string error;
  const std::string log = repairLogged(error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(kit::folderSnapshot(backup(albert)), backedUp);
  EXPECT_EQ(test_support::readTextFileOrEmpty(data.string() + ".partial"), "half");
  EXPECT_TRUE(fs::exists(data.string() + ".partial.lock"));
  EXPECT_TRUE(fileRequests().empty());
  EXPECT_TRUE(test_support::loggedAtWarningOrAbove(log, "Kept the Kokoro ANE migration backup of " + albert)) << log;
}

// The second repair waits for the first instead of taking its backups for
// an interrupted repair.
TEST_F(KokoroAneModelCacheMigrationTest, TwoRepairsOfOneFolder) {
  kit::installVariantFolder(folder(), "ANE", options);
  for (const std::string& name : {albert, alignment}) {
    fs::remove_all(folder() / name);
    kit::writeStageBundle(folder(), name, kit::StageProgram::legacy);
  }
  hub->disrupt(kit::kokoroRepository, "ANE/" + albert + "/coremldata.bin",
               {{test_support::HubDisruption::Kind::stall, 1, std::chrono::milliseconds(300)}});
  std::string errors[2];
  test_support::captureLog([&] {
    std::thread first([&] {
      try {
        repair();
      } catch (const std::exception& e) {
        errors[0] = e.what();
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    try {
      repair();
    } catch (const std::exception& e) {
      errors[1] = e.what();
    }
    first.join();
  });
  EXPECT_EQ(errors[0], "");
  EXPECT_EQ(errors[1], "");
  EXPECT_EQ(kit::folderSnapshot(folder()), current());
}

}  // namespace
}  // namespace kestrelvox
