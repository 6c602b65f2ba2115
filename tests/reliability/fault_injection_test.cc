// Every fault the host or the device can throw at a stream, one at a time:
// the configuration read losing its memory or its file, the DSP library
// failing at each of its steps, the dump directory refusing the frames. Each
// must give its lines and codes and leave nothing behind: no handle, no
// block of the host's, no descriptor, no library still loaded.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "host/format.h"
#include "host/host_allocator.h"
#include "host/log_capture.h"
#include "host/memfd_buffer.h"
#include "host/properties_file.h"
#include "rig/rig.h"

namespace pelorix::test {
using namespace pelorix::host;
namespace {

// One expected error line: the operation named in its prefix and a pattern
// for the text behind it.
struct Expected {
    std::string name;
    // Has to match the whole text, not a part of it, so literal brackets, dots and paths must be
    // escaped.
    std::string body;
};

// The error lines of a call, without the two that every init writes whatever
// happens (the greeting, and SetEnv finding its variable already set).
std::vector<LogLine> ErrorLines(const LogCapture& log) {
    std::vector<LogLine> lines;
    for (const LogLine& line : log.Lines()) {
        // Priority 6 is the error level; warnings and debug lines are left out.
        if (line.priority == 6 && line.name != "SetEnv" && line.body != "<<<<<<<<<<<<<<<<<< tpk hello") {
            lines.push_back(line);
        }
    }
    return lines;
}

// Compares number, order, operation name and text of the error lines, so an extra or swapped line
// fails as surely as a missing one. The lines seen are gathered first, to be printed with a
// failure.
void ExpectErrorLines(const LogCapture& log, const std::vector<Expected>& expected) {
    const std::vector<LogLine> lines = ErrorLines(log);
    std::string seen;
    for (const LogLine& line : lines) {
        seen += "  " + line.message + "\n";
    }
    // Stops here on a different count, since the loop below indexes both lists by the same number.
    ASSERT_EQ(lines.size(), expected.size()) << seen;
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(lines[i].name, expected[i].name) << seen;
        EXPECT_TRUE(std::regex_match(lines[i].body, std::regex(expected[i].body)))
            << "line " << i << ": " << lines[i].body << "\n  expected: " << expected[i].body;
    }
}

// Puts a backslash before each regex metacharacter, so that a path matches only itself:
// "small.xml" becomes "small\.xml". In the replacement, $& stands for the matched character.
std::string Escape(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// The line with which init fails after the configuration could not be read: it goes on to the size
// check, where the small 64x32 geometry meets a 4096x2304 model. The brackets are escaped because
// the text is used as a pattern.
const std::string kMismatch =
    "unmatch size between sensor and model, got \\(h=32, w=64\\) unexpect for \\(h=2304, w=4096\\) fixed "
    "model";

// Sets up a device tree, a small configuration and one pair of frame buffers, with a DSP library
// whose process calls fail, so that a frame takes the fallback copy unless a test installs another
// library. The members are public because the fault injectors reach them through a FaultTest
// reference, which protected access from a derived test class would not allow.
class FaultTest : public ::testing::Test {
  public:
    void SetUp() override {
        // The DSP library looks this variable up at each entry and appends the entry's name to the
        // file, which gives the tests a record of calls from inside the library.
        setenv("PELORIX_TEST_DSP_EVENTS", events.c_str(), 1);
        root.UseDspLibrary(FaultDsp("process_fails"));
        config = root.WriteFile("small.xml", SmallModelConfigText());
        input.FillPattern(7);
        output.Fill(0);
    }
    void TearDown() override { unsetenv("PELORIX_TEST_DSP_EVENTS"); }

    // Reads the record and removes the file, so that the next call returns only what happened
    // since. The library creates the file again at its next entry.
    std::string Events() {
        std::string text = ReadWholeFile(events);
        std::filesystem::remove(events);
        return text;
    }

    void OpenStream(const PelorixInitParam& init) {
        ASSERT_EQ(PelorixAlgoInit(&handle, &init, sizeof(init)), 0);
        ASSERT_NE(handle, nullptr);
    }

    PropertiesFile props;
    DeviceRoot root;
    // Must stay declared after root, whose directory its initialiser uses.
    std::string events = root.Dir().File("dsp-events");
    std::string config;
    HostAllocator allocator;
    MemfdBuffer input{kSmallFrameBytes};
    MemfdBuffer output{kSmallFrameBytes};
    void* handle = nullptr;
};

struct InitFault {
    const char* what;
    // Runs after the init record is built and may change the record as well as the device tree or
    // the allocator.
    std::function<void(FaultTest&, PelorixInitParam&)> inject;
    std::vector<Expected> lines;
    // Covers the three rounds of a fault together; empty when the failure comes before a DSP entry
    // runs.
    const char* dspEvents;  // what the DSP library saw
};

// Each fault fails init three times over, and after every round the process
// holds what it held before. (Heap the library keeps shows as a leak under
// the sanitizer and valgrind legs.)
TEST_F(FaultTest, FailedInitGivesItsLinesAndLeavesNothingBehind) {
    // The loader's message contains this path, and the expected line is a pattern, hence the
    // escaping.
    const std::string missingLibrary = Escape(root.Path("/odm/lib64/libnimbrel_cdsp.so"));
    const std::vector<InitFault> faults = {
        {"malloc fails on the configuration read",
         [](FaultTest& t, PelorixInitParam&) { t.allocator.FailMallocFrom(0); },
         {{"ReadConfig", "tempBuffer malloc"},
          {"Parse", "Config::ReadConfig failed! ret = RC_Error"},
          {"GetAlgoConfig", "config parse failed!"},
          {"PelorixAlgoInit", kMismatch}},
         ""},
        {"configuration file missing",
         [](FaultTest& t, PelorixInitParam& init) {
             // Static because the init record keeps only the character pointer, which must stay
             // valid after this injector returns.
             static std::string path;
             path = t.root.Dir().File("absent.xml");
             init.configPath = path.c_str();
         },
         {{"ReadConfig", "open failed"},
          {"Parse", "Config::ReadConfig failed! ret = RC_OpenFailed"},
          {"GetAlgoConfig", "config parse failed!"},
          {"PelorixAlgoInit", kMismatch}},
         ""},
        {"configuration path runs through a file",
         [](FaultTest& t, PelorixInitParam& init) {
             // Uses the configuration file itself as a directory, so the open fails on the path
             // and not on a missing last name.
             static std::string path;
             path = t.config + "/pelorix.xml";
             init.configPath = path.c_str();
         },
         {{"ReadConfig", "open failed"},
          {"Parse", "Config::ReadConfig failed! ret = RC_OpenFailed"},
          {"GetAlgoConfig", "config parse failed!"},
          {"PelorixAlgoInit", kMismatch}},
         ""},
        {"configuration file emptied between its size and its read",
         [](FaultTest& t, PelorixInitParam&) {
             const std::string path = t.config;
             // The hook runs inside the host's malloc, which the configuration read calls after
             // taking the file's size and before reading it. It holds its own copy of the path
             // because it outlives the injector.
             t.allocator.OnMalloc(
                 [path](uint64_t, const std::string&) { std::filesystem::resize_file(path, 0); });
         },
         {{"ReadConfig", "xml " + Escape(config) + " open failed! Error code 13"},
          {"Parse", "Config::ReadConfig failed! ret = RC_OpenFailed"},
          {"GetAlgoConfig", "config parse failed!"},
          {"PelorixAlgoInit", kMismatch}},
         ""},
        {"DSP library missing",
         [](FaultTest& t, PelorixInitParam&) { t.root.RemoveDspLibrary(); },
         {{"LoadQNN",
           "ERROR:" + missingLibrary + ": cannot open shared object file: No such file or directory:s"},
          {"PelorixAlgoInit", "LoadQNN failed"}},
         ""},
        {"DSP library is no library",
         [](FaultTest& t, PelorixInitParam&) { t.root.WriteDspLibrary(std::string(4096, 'x')); },
         {{"LoadQNN", "ERROR:" + missingLibrary + ": invalid ELF header:s"},
          {"PelorixAlgoInit", "LoadQNN failed"}},
         ""},
        {"DSP library needs a symbol nobody has",
         [](FaultTest& t, PelorixInitParam&) { t.root.UseDspLibrary(FaultDsp("unresolved")); },
         {{"LoadQNN", "ERROR:.*undefined symbol: pelorix_test_dsp_symbol_nobody_defines:s"},
          {"PelorixAlgoInit", "LoadQNN failed"}},
         ""},
        {"DSP library lacks QnnDspAlgoInit",
         [](FaultTest& t, PelorixInitParam&) { t.root.UseDspLibrary(FaultDsp("no_init")); },
         {{"LoadQNN", "ERROR:.*undefined symbol: QnnDspAlgoInit:dlsym"},
          {"PelorixAlgoInit", "LoadQNN failed"}},
         ""},
        {"DSP library lacks QnnDspAlgoDeinit",
         [](FaultTest& t, PelorixInitParam&) { t.root.UseDspLibrary(FaultDsp("no_deinit")); },
         {{"LoadQNN", "ERROR:.*undefined symbol: QnnDspAlgoDeinit:dlsym"},
          {"PelorixAlgoInit", "LoadQNN failed"}},
         ""},
        {"DSP library fails to load the model",
         [](FaultTest& t, PelorixInitParam&) { t.root.UseDspLibrary(FaultDsp("init_fails")); },
         {{"LoadQNN", "QNNInit run failed\n"}, {"PelorixAlgoInit", "LoadQNN failed"}},
         "init\ninit\ninit\n"},
    };

    // The fault libraries this test can load. After each round none of them may still be mapped,
    // whichever one the current fault installed.
    std::vector<std::string> libraries = {FaultDsp("unresolved"), FaultDsp("no_init"), FaultDsp("no_deinit"),
                                          FaultDsp("init_fails"), FaultDsp("process_fails")};
    for (const InitFault& fault : faults) {
        SCOPED_TRACE(fault.what);
        // Undoes the previous fault before the next one: the library, the configuration file and
        // the allocator's settings would otherwise carry over. FailMallocFrom(-1) switches failing
        // off, where 0 fails from the first malloc on.
        root.UseDspLibrary(FaultDsp("process_fails"));
        config = root.WriteFile("small.xml", SmallModelConfigText());
        allocator.FailMallocFrom(-1);
        allocator.OnMalloc(nullptr);
        PelorixInitParam init = InitRecord(SmallGeometry(), config.c_str(), allocator.Table());
        fault.inject(*this, init);

        // Taken after the injection, so that only descriptors left open by init itself can change
        // the count.
        const size_t fds = OpenFdCount();
        for (int round = 0; round < 3; ++round) {
            if (round > 0) {
                // Put the file back for the faults that consume it.
                root.WriteFile("small.xml", SmallModelConfigText());
            }
            LogCapture log;
            // A known address that is not null, so that a failed init shows up whether it stores a
            // handle or clears the variable.
            void* const sentinel = &init;
            void* variable = sentinel;
            EXPECT_EQ(PelorixAlgoInit(&variable, &init, sizeof(init)), PELORIX_RC_Error);
            EXPECT_EQ(variable, sentinel) << "a failed init stores no handle";
            if (round == 0) {
                ExpectErrorLines(log, fault.lines);
                // These are the faults that get past the configuration and fail in the loader.
                if (fault.lines.front().name == "LoadQNN") {
                    // The loader's one line is followed at once by init's.
                    const std::vector<LogLine> all = log.Lines();
                    long loaderLine = -1;
                    long initLine = -1;
                    // Searches the lines of every priority, not just the errors, so that a debug
                    // line between the two messages would also break the check below.
                    for (size_t i = 0; i < all.size(); ++i) {
                        if (all[i].name == "LoadQNN" && all[i].priority == 6) {
                            // The index is still -1 at the first hit; a second loader line finds
                            // it set and fails.
                            EXPECT_EQ(loaderLine, -1) << "one line from the loader";
                            loaderLine = static_cast<long>(i);
                        }
                        if (all[i].name == "PelorixAlgoInit" && all[i].body == "LoadQNN failed") {
                            initLine = static_cast<long>(i);
                        }
                    }
                    EXPECT_EQ(initLine, loaderLine + 1);
                }
            } else {
                EXPECT_EQ(ErrorLines(log).size(), fault.lines.size());
            }
            EXPECT_EQ(allocator.LiveBlocks(), 0u);
            EXPECT_EQ(allocator.BadFrees(), 0u);
            EXPECT_EQ(OpenFdCount(), fds);
            for (const std::string& library : libraries) {
                EXPECT_FALSE(LibraryLoaded(library)) << library;
            }
        }
        // Read once after the three rounds. For the library whose init fails that makes three
        // "init" entries and no "deinit".
        EXPECT_EQ(Events(), fault.dspEvents) << "a model that failed to load is never released";
    }
}

TEST_F(FaultTest, FileVanishingAfterItsSizeWasTakenIsStillReadWhole) {
    const std::string path = config;
    // Removes the name while the read is under way. Unlinking leaves the data of an open file in
    // place, so init succeeds here, whereas truncating the file in the same spot makes it fail.
    allocator.OnMalloc([path](uint64_t, const std::string&) { std::filesystem::remove(path); });
    LogCapture log;
    PelorixInitParam init = InitRecord(SmallGeometry(), config.c_str(), allocator.Table());
    OpenStream(init);
    ExpectErrorLines(log, {});
    EXPECT_EQ(PelorixAlgoDeinit(&handle), 0);
    EXPECT_EQ(allocator.LiveBlocks(), 0u);
}

TEST_F(FaultTest, FailedProcessCallsHandTheInputBack) {
    // Set before the stream is opened, because init reads the switch; without it there are no
    // timing lines to compare below.
    props.Set("vendor.pmu.enable", "1");
    auto recording = std::make_unique<Recording>(FaultDsp("process_fails"));
    PelorixInitParam init = InitRecord(SmallGeometry(), config.c_str(), allocator.Table());
    OpenStream(init);
    // Counted with the stream open, since the comparison after the frames is also made before it
    // is closed.
    const size_t fds = OpenFdCount();
    for (uint64_t index = 0; index < 3; ++index) {
        LogCapture log;
        input.FillPattern(static_cast<uint32_t>(index));
        // The library overwrites these zeros with a byte pattern before it fails, so output equal
        // to input can only come from the copy.
        output.Fill(0);
        const PelorixProcessParam frame = FrameRecord(input.Object(), output.Object(), index);
        EXPECT_EQ(PelorixAlgoProcess(handle, &frame, sizeof(frame)), 0);
        ExpectErrorLines(log, {{"PelorixAlgoProcess", "QNNProcess run failed, run direct memcpy"}});
        EXPECT_EQ(std::memcmp(output.Data(), input.Data(), kSmallFrameBytes), 0)
            << "the copy replaces whatever the DSP library left in the output";
        // One init plus one process call for each frame so far: 2 after frame 0, 4 after frame 2.
        EXPECT_EQ(recording->Count(), 2 + index) << "the DSP library was asked first";

        // The DSP library's timed section ends before its failure is reported.
        const long kbTime = log.IndexOf(Format("[ALGOTIME] %36s cost:", "SetKB"));
        // The label is right-aligned in 36 columns, so the 11 letters of CDSPProcess are searched
        // for with 25 spaces in front.
        const long dspTime = log.IndexOf(Format("[ALGOTIME] %36s cost:", "CDSPProcess"));
        const long failed = log.IndexOf("QNNProcess run failed, run direct memcpy");
        ASSERT_NE(kbTime, -1);
        ASSERT_NE(dspTime, -1);
        ASSERT_NE(failed, -1);
        EXPECT_LT(kbTime, dspTime);
        EXPECT_EQ(failed, dspTime + 1);
        EXPECT_EQ(log.Lines()[static_cast<size_t>(dspTime)].name, "PelorixAlgoProcess");
        EXPECT_FALSE(log.Contains("memcpy failed"));
    }
    EXPECT_EQ(OpenFdCount(), fds);
    EXPECT_EQ(PelorixAlgoDeinit(&handle), 0);
    EXPECT_EQ(Events(), "init\nprocess\nprocess\nprocess\ndeinit\n");
    // The recording goes first, so that nothing it holds can keep the library loaded when the next
    // line looks.
    recording.reset();
    EXPECT_FALSE(LibraryLoaded(FaultDsp("process_fails")));
}

TEST_F(FaultTest, FallbackCopyThatWouldRunPastTheBuffersFailsTheFrame) {
    // The init record's width sizes the fallback copy, and nothing at init
    // holds it to the row pitch: twice the width is twice the buffer.
    PelorixInitParam init = InitRecord(SmallGeometry(), config.c_str(), allocator.Table());
    init.inWidth = 2 * kSmallWidth;
    OpenStream(init);
    LogCapture log;
    const PelorixProcessParam frame = FrameRecord(input.Object(), output.Object(), 4);
    EXPECT_EQ(PelorixAlgoProcess(handle, &frame, sizeof(frame)), PELORIX_RC_Error);
    const std::vector<LogLine> lines = ErrorLines(log);
    // Three lines tell the story in order: the DSP failure, the refusal by the copy, and the frame
    // reporting the copy's result. The stream itself survives and still closes with 0.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].body, "QNNProcess run failed, run direct memcpy");
    EXPECT_EQ(lines[1].name, "memcpyBypass");
    EXPECT_EQ(lines[2].body, "memcpy failed, ret = RC_Error");
    EXPECT_EQ(PelorixAlgoDeinit(&handle), 0);
}

TEST_F(FaultTest, FailedDspDeinitStillClosesTheStream) {
    root.UseDspLibrary(FaultDsp("deinit_fails"));
    PelorixInitParam init = InitRecord(SmallGeometry(), config.c_str(), allocator.Table());
    // Counted before the stream opens, because here the comparison comes after it has closed.
    const size_t fds = OpenFdCount();
    OpenStream(init);
    // Makes the later check mean something: the library was loaded and then went away.
    ASSERT_TRUE(LibraryLoaded(FaultDsp("deinit_fails")));
    LogCapture log;
    EXPECT_EQ(PelorixAlgoDeinit(&handle), 0);
    // The 9 is the code this library returns after it has released its context. The host logs it,
    // goes on to unload the library and still reports success.
    ExpectErrorLines(log, {{"PelorixAlgoDeinit", "QNNDeinit failed, ret = 9"}});
    EXPECT_FALSE(LibraryLoaded(FaultDsp("deinit_fails")));
    EXPECT_EQ(OpenFdCount(), fds);
    EXPECT_EQ(Events(), "init\ndeinit\n");
}

struct DumpFault {
    const char* what;
    std::function<void(FaultTest&)> inject;
    // The %s is replaced by the escaped path before the text is used as a pattern.
    std::string errorPattern;  // for each of the two dump files; %s is its path
    int64_t leftOnDisk;        // bytes of each dump file afterwards, -1 for no file
};

// Frames that fall back to the copy are dumped while the dump switch is on.
// A dump that cannot be written is reported and costs the frame nothing.
TEST_F(FaultTest, DumpThatCannotBeWrittenCostsTheFrameNothing) {
    props.Set("vendor.pelorix.dumpinout", "1");
    // Root ignores permission bits, so the case of the unwritable directory is added only for
    // other users.
    const bool root_user = geteuid() == 0;
    std::vector<DumpFault> faults = {
        {"dump directory missing", [](FaultTest& t) { std::filesystem::remove_all(t.root.DumpDirectory()); },
         "open file\\[%s\\] Error:No such file or directory!", -1},
        {"dump directory is a file",
         [](FaultTest& t) {
             // A plain file takes the directory's place, so the open fails on a path component
             // with "Not a directory".
             std::filesystem::remove_all(t.root.DumpDirectory());
             t.root.WriteFile("data/vendor/camera/img", "not a directory");
         },
         "open file\\[%s\\] Error:Not a directory!", -1},
        {"dump device full",
         [](FaultTest& t) {
             // Opening /dev/full works and writing to it fails for lack of space, which reaches
             // the write step instead of the open. The names carry the frame index 9 and must
             // agree with the frame sent below. The links lead to a device without a size to
             // compare, so the entry's -1 skips that check.
             for (const char* name : {"/pelorix_src9.raw", "/pelorix_dst9.raw"}) {
                 std::filesystem::create_symlink("/dev/full", t.root.DumpDirectory() + name);
             }
         },
         "write file Error:%s! size = 4096, write = \\d+", -1},
        {"dump over the file size limit",
         [](FaultTest&) {
             // By default this signal ends the process when a write passes the limit; ignored, the
             // write returns an error instead. The first 1000 of the 4096 bytes still reach the
             // disk, which is the size expected afterwards.
             signal(SIGXFSZ, SIG_IGN);
             // Lowers only the soft limit, so that raising it again later needs no privilege.
             const rlimit limit{1000, RLIM_INFINITY};
             setrlimit(RLIMIT_FSIZE, &limit);
         },
         "write file Error:%s! size = 4096, write = \\d+", 1000},
    };
    if (!root_user) {
        faults.push_back({"dump directory not writable",
                          [](FaultTest& t) {
                              // The directory can still be listed and entered, but no file can be
                              // created in it.
                              std::filesystem::permissions(
                                  t.root.DumpDirectory(),
                                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
                          },
                          "open file\\[%s\\] Error:Permission denied!", -1});
    }

    PelorixInitParam init = InitRecord(SmallGeometry(), config.c_str(), allocator.Table());
    // One stream serves all the faults, so each frame also shows that the failed dumps before it
    // did no lasting harm.
    OpenStream(init);
    rlimit unlimited{};
    getrlimit(RLIMIT_FSIZE, &unlimited);
    for (const DumpFault& fault : faults) {
        SCOPED_TRACE(fault.what);
        // Works for what the previous fault left, be it a directory, a plain file or links; links
        // are removed without touching the device behind them.
        std::filesystem::remove_all(root.DumpDirectory());
        std::filesystem::create_directories(root.DumpDirectory());
        fault.inject(*this);
        const size_t fds = OpenFdCount();

        LogCapture log;
        input.FillPattern(9);
        output.Fill(0);
        const PelorixProcessParam frame = FrameRecord(input.Object(), output.Object(), 9);
        EXPECT_EQ(PelorixAlgoProcess(handle, &frame, sizeof(frame)), 0);
        // The limit applies to the whole process, so it is lifted before the checks write anything
        // of their own. For the other faults this changes nothing.
        setrlimit(RLIMIT_FSIZE, &unlimited);
        EXPECT_EQ(std::memcmp(output.Data(), input.Data(), kSmallFrameBytes), 0);

        // The fallback is reported first, then the source dump, then the destination dump: a
        // failed first dump does not stop the second.
        std::vector<Expected> expected = {{"PelorixAlgoProcess", "QNNProcess run failed, run direct memcpy"}};
        for (const char* name : {"/pelorix_src9.raw", "/pelorix_dst9.raw"}) {
            const std::string path = root.DumpDirectory() + name;
            expected.push_back(
                {"WriteFile", std::regex_replace(fault.errorPattern, std::regex("%s"), Escape(path))});
            if (fault.leftOnDisk >= 0) {
                EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(path)), fault.leftOnDisk) << path;
            }
        }
        ExpectErrorLines(log, expected);
        EXPECT_EQ(OpenFdCount(), fds) << "a failed dump closes its file";
        std::error_code error;
        // Gives back write permission so that the directory's contents can be deleted again. The
        // error code keeps the call from throwing when the fault has removed the directory.
        std::filesystem::permissions(root.DumpDirectory(), std::filesystem::perms::owner_all, error);
    }
    EXPECT_EQ(PelorixAlgoDeinit(&handle), 0);
}

}  // namespace
}  // namespace pelorix::test
