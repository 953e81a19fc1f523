#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "core/RegularFile.h"

namespace pyr {
namespace {

namespace fs = std::filesystem;

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

mode_t Umask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// The step that fails, with EIO, in the writes to any target.
FileWriteStep g_failing = FileWriteStep::kWrite;
int FailOneStep(FileWriteStep step, const std::string&) { return step == g_failing ? EIO : 0; }

class RegularFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/pyr-regular-file-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override {
        SetFileWriteHookForTest(nullptr);
        fs::remove_all(dir_);
    }
    std::string dir_;
};

// Both writers, the errno of their first failure (0 for none).
int WriteWhole(const std::string& path, const std::string& content) {
    errno = 0;
    return WriteWholeFile(path, content, 0640, FilePlace::kShared) ? 0 : errno;
}
int WriteStream(const std::string& path, const std::string& content) {
    RegularFileWriter writer(path, 0640);
    if (writer.Stream() != nullptr) *writer.Stream() << content;
    return writer.Close();
}

// A step that fails is a failed write, a failed close among them: the file that was there stays whole and
// nothing is left beside it. Without the failure the file is replaced whole, with the mode asked for.
TEST_F(RegularFileTest, AFailedStepLeavesTheFileThatWasThereAndNothingBeside) {
    struct Case {
        const char* name;
        std::function<int(const std::string&, const std::string&)> write;
        FileWriteStep step;
    } cases[] = {
        {"whole file, a write", WriteWhole, FileWriteStep::kWrite},
        {"whole file, the sync", WriteWhole, FileWriteStep::kSync},
        {"whole file, the close", WriteWhole, FileWriteStep::kClose},
        {"whole file, the rename", WriteWhole, FileWriteStep::kRename},
        {"stream, a write", WriteStream, FileWriteStep::kWrite},
        {"stream, the close", WriteStream, FileWriteStep::kClose},
        {"stream, the rename", WriteStream, FileWriteStep::kRename},
    };
    const std::string path = dir_ + "/file";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(path) << "the file that was there";
        g_failing = c.step;
        SetFileWriteHookForTest(&FailOneStep);
        EXPECT_EQ(c.write(path, "new content"), EIO);
        EXPECT_EQ(Read(path), "the file that was there");
        EXPECT_EQ(Names(dir_), std::set<std::string>{"file"});

        SetFileWriteHookForTest(nullptr);
        fs::remove(path);
        EXPECT_EQ(c.write(path, "new content"), 0);
        EXPECT_EQ(Read(path), "new content");
        EXPECT_EQ(Names(dir_), std::set<std::string>{"file"});
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u & ~Umask());
    }
}

// What is there and is not a regular file is neither opened nor replaced; a link is followed only where nobody
// else plants files.
TEST_F(RegularFileTest, ATargetThatIsNoRegularFileIsRefusedUntouched) {
    const std::string victim = dir_ + "/victim";
    const std::string path = dir_ + "/target";
    struct Case {
        const char* name;
        std::function<void()> plant;
        FilePlace place;
        int error;  // 0: written
    } cases[] = {
        {"a link, shared", [&] { fs::create_symlink(victim, path); }, FilePlace::kShared, ELOOP},
        {"a link, not shared", [&] { fs::create_symlink(victim, path); }, FilePlace::kOwn, 0},
        {"a FIFO", [&] { mkfifo(path.c_str(), 0600); }, FilePlace::kShared, EINVAL},
        {"a FIFO, not shared", [&] { mkfifo(path.c_str(), 0600); }, FilePlace::kOwn, EINVAL},
        {"a directory", [&] { fs::create_directory(path); }, FilePlace::kOwn, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(victim) << "victim";
        c.plant();
        const fs::file_type planted = fs::symlink_status(path).type();
        errno = 0;
        const bool written = WriteWholeFile(path, "new content", 0644, c.place);
        EXPECT_EQ(written ? 0 : errno, c.error);
        EXPECT_EQ(fs::symlink_status(path).type(), planted);
        EXPECT_EQ(Read(victim), c.error == 0 ? "new content" : "victim");
        EXPECT_EQ(Names(dir_), (std::set<std::string>{"target", "victim"}));
        fs::remove_all(path);
    }
    // A folder that does not exist.
    errno = 0;
    EXPECT_FALSE(WriteWholeFile(dir_ + "/none/target", "new content", 0644, FilePlace::kOwn));
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace pyr
