// The image tool, run in-process: images it makes are read back by the
// updater's own image reader and by its info command.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "console/cp866.h"
#include "image/update_image.h"
#include "image_tool/image_tool.h"
#include "quendal/version.h"

namespace quendal::image_tool {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Gives each test a directory of its own and runs the tool as a function call, with its two output
// streams caught as strings. Files a test makes belong in dir_, since TearDown removes that tree
// with everything in it, the FIFO included.
class ImageTool : public testing::Test {
protected:
    void SetUp() override { fs::create_directories(dir_); }
    void TearDown() override { fs::remove_all(dir_); }

    struct Result {
        int status;
        std::string out, err;
    };
    static Result Tool(const std::vector<std::string>& args) {
        std::ostringstream out, err;
        const int status = RunImageTool(args, out, err);
        return {status, out.str(), err.str()};
    }
    // Runs make into `name` in the test's directory; the path made.
    std::string Make(const std::string& name, std::vector<std::string> args) {
        const std::string path = (dir_ / name).string();
        args.insert(args.begin(), "make");
        args.insert(args.end(), {"-o", path});
        const Result r = Tool(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return path;
    }
    // Binary mode keeps the bytes as they are. A file that cannot be opened reads as empty, so
    // callers compare the size before they index into the result.
    static Bytes Contents(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // The process number keeps test processes running side by side apart, and the test name does
    // the same for tests within one process. The initializer runs when googletest constructs the
    // fixture, at which point the current test is already set.
    fs::path dir_ = fs::temp_directory_path() / ("image_tool_" + std::to_string(::getpid()) + "_" +
                                                 testing::UnitTest::GetInstance()->current_test_info()->name());
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Follows one image through both readers: the raw bytes are checked first, then the updater's own
// Load, then the info report. The major version is stored as the hexadecimal digits given and the
// minor as a decimal number, so 85.144 becomes the bytes 0x85 and 144. Pages of an events image
// are counted from device page 192, so two pages are shown as 192-193.
TEST_F(ImageTool, MadeImagesLoadAndInfoDescribesThem) {
    struct Case {
        std::vector<std::string> args;
        std::uint8_t kindByte, major, minor;
        std::size_t pages;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {{"--kind", "firmware", "--version", "3.07", "--pages", "20", "--seed", "5"}, 0, 0x03, 7, 20,
         {"Вид:              микрокод\n", "Новая версия:     3.07\n", "Страниц в файле:  20\n", "Страницы прибора: 0-19\n",
          "Итог:             загрузится"}},
        {{"--kind", "firmware", "--version", "85.144", "--pages", "1"}, 0, 0x85, 144, 1,
         {"Новая версия:     85.144\n", "Страницы прибора: 0-0\n"}},
        {{"--kind", "events", "--version", "1.00", "--pages", "2"}, 1, 0x01, 0, 2,
         {"Вид:              коды событий\n", "Страницы прибора: 192-193\n", "загрузится"}},
        {{"--kind", "firmware", "--version", "2.07", "--pages", "0"}, 0, 0x02, 7, 0,
         {"Страниц в файле:  0\n", "Страницы прибора: нет\n", "загрузится"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const std::string path = Make("image" + std::to_string(n++) + ".dat", c.args);
        const Bytes bytes = Contents(path);
        // Stops the test here on a wrong size, because the header bytes are indexed next. An image
        // with no pages is the header alone, 16 bytes, which is still enough for the highest index
        // used, 15.
        ASSERT_EQ(bytes.size(), kImageHeaderSize + c.pages * kPageSize);
        EXPECT_EQ(bytes[0], c.major);
        EXPECT_EQ(bytes[1], c.minor);
        EXPECT_EQ(bytes[10], c.kindByte);
        // The rest of the header is zeros.
        for (std::size_t i : {2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15}) {
            EXPECT_EQ(bytes[i], 0) << "header byte " << i;
        }
        UpdateImage image;
        ASSERT_EQ(image.Load(bytes), ImageStatus::Ok);
        EXPECT_EQ(image.PageCount(), c.pages);

        const Result info = Tool({"info", path});
        EXPECT_EQ(info.status, 0) << info.out;
        for (const std::string& part : c.shown) {
            EXPECT_TRUE(Has(info.out, part)) << "missing '" << part << "' in\n" << info.out;
        }
        // The version line belongs to firmware images only; for event codes its absence is
        // required, not just tolerated.
        EXPECT_EQ(Has(info.out, "Новая версия"), c.kindByte == 0) << info.out;
        EXPECT_FALSE(Has(info.out, "Примечание:")) << info.out;
    }
}

// The whole report of a good image, as the manual page quotes it.
TEST_F(ImageTool, InfoReportsInRussianLineByLine) {
    const std::string path = Make("test.dat", {"--kind", "firmware", "--version", "3.05", "--pages", "20"});
    const Result info = Tool({"info", path});
    EXPECT_EQ(info.status, 0);
    // The size follows from the arguments: 16 header bytes and 20 pages of 256 make 5136.
    EXPECT_EQ(info.out, "Файл:             " + path + ", 5136 байт\n"
                        "Вид:              микрокод\n"
                        "Новая версия:     3.05\n"
                        "Страниц в файле:  20\n"
                        "Страницы прибора: 0-19\n"
                        "Итог:             загрузится, страниц к передаче: 20\n");
}

// A file name is outside input, and so is every argument: its control
// characters are shown as escapes, so that a name cannot set the
// terminal's title or forge a line, in a report and in every error alike.
TEST_F(ImageTool, FileNamesAndArgumentsAreShownWithTheirControlCharactersAsEscapes) {
    // Linux allows any byte but a slash and the zero byte in a file name, so this name can really
    // be created and the test works on an actual file.
    const std::string name = "a\x1B]0;x\x07\rb.dat";
    const std::string shown = (dir_ / "a\\x1B]0;x\\x07\\x0Db.dat").string();
    const std::string path = Make(name, {"--kind", "firmware", "--version", "3.05", "--pages", "1"});
    // Make checks the status but drops the output, so the same file is written once more through
    // Tool to get at the message.
    const Result made = Tool({"make", "--kind", "firmware", "--version", "3.05", "--pages", "1", "-o", path});
    EXPECT_TRUE(made.out.starts_with("Записан " + shown + ": ")) << made.out;
    const Result info = Tool({"info", path});
    EXPECT_TRUE(info.out.starts_with("Файл:             " + shown + ", ")) << info.out;
    const Result absent = Tool({"make", "--kind", "firmware", "--version", "1.00", "--data", path + "x", "-o",
                                (dir_ / "out.dat").string()});
    EXPECT_EQ(absent.err, "quendal-image: нельзя открыть " + shown + "x: нет такого файла или каталога\n");
    // Besides the exact texts, no raw ESC, BEL or CR may be left anywhere. The line feed is not in
    // the set, as the reports themselves end their lines with it.
    for (const std::string& text : {made.out, info.out, absent.err}) {
        EXPECT_EQ(text.find_first_of("\x1B\x07\r"), std::string::npos) << text;
    }
    const std::string hostile = "x\x1B]0;PWN\x07";
    const std::string escaped = "x\\x1B]0;PWN\\x07";
    const std::string out = (dir_ / "out.dat").string();
    struct Case {
        std::vector<std::string> args;
        std::string said;  // the first line of the error
    };
    // Each row is cut off at the hostile argument or soon after, so other required options are
    // missing too. The complaint about the value must still come first, ahead of one about what is
    // missing. The leading dash in the last row is what turns an extra argument into an unknown
    // option.
    const Case cases[] = {
        {{hostile}, "неизвестная команда \"" + escaped + "\""},
        {{"make", "--kind", hostile}, "неверное значение --kind: \"" + escaped + "\" (firmware или events)"},
        {{"make", "--kind", "firmware", "--version", hostile}, "неверное значение --version: \"" + escaped + "\""},
        {{"make", "--kind", "firmware", "--pages", hostile}, "неверное значение --pages: \"" + escaped + "\""},
        {{"make", hostile, "1"}, "лишний аргумент \"" + escaped + "\""},
        {{"make", "-" + hostile, "1"}, "неизвестный параметр \"-" + escaped + "\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const Result r = Tool(c.args);
        EXPECT_EQ(r.status, kBadUsage);
        EXPECT_TRUE(r.err.starts_with("quendal-image: " + c.said)) << r.err;
        EXPECT_EQ(r.err.find_first_of("\x1B\x07"), std::string::npos) << r.err;
    }
}

TEST_F(ImageTool, RandomPagesFollowTheSeed) {
    const std::vector<std::string> args = {"--kind", "firmware", "--version", "1.00", "--pages", "3"};
    // Both calls with seed 9 write the same file name, but each reads its bytes back before it
    // returns, so the results of two separate runs are compared and not one file with itself.
    auto with = [&](const char* seed) {
        auto a = args;
        a.insert(a.end(), {"--seed", seed});
        return Contents(Make(std::string("seed") + seed + ".dat", a));
    };
    EXPECT_EQ(with("9"), with("9"));
    EXPECT_NE(with("9"), with("10"));
    // Pages differ from each other too.
    const Bytes b = with("9");
    // Compares bytes 16 to 271, the first page, with bytes 272 to 527, the second. A generator
    // restarted for each page would make them equal.
    EXPECT_FALSE(std::equal(b.begin() + 16, b.begin() + 16 + 256, b.begin() + 16 + 256));
}

TEST_F(ImageTool, DataFileIsPaddedWithErasedBytesToWholePages) {
    // 300 bytes fill one page and 44 bytes of a second, so 212 bytes of 0xFF must follow. The last
    // data byte is 299 * 7 modulo 256, which is 45, so the data cannot be mistaken for the padding
    // after it. No page count is given: it comes from the length of the data.
    Bytes data(300);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 7);
    }
    const std::string dataPath = (dir_ / "data.bin").string();
    // The stream is a temporary that is closed at the end of this statement, so the data is on
    // file before the tool opens it.
    std::ofstream(dataPath, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), 300);
    const Bytes image = Contents(Make("data.dat", {"--kind", "events", "--version", "4.01", "--data", dataPath}));
    ASSERT_EQ(image.size(), kImageHeaderSize + 2 * kPageSize);
    EXPECT_EQ(image[10], 1);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), image.begin() + kImageHeaderSize));
    EXPECT_TRUE(std::all_of(image.begin() + kImageHeaderSize + 300, image.end(), [](std::uint8_t b) { return b == 0xFF; }));
}

TEST_F(ImageTool, InfoGivesEachReasonForRefusal) {
    struct Case {
        const char* what;
        std::vector<std::string> makeArgs;  // empty: a path that is no image file
        std::string path;
        std::vector<std::string> shown;
    };
    const std::vector<std::string> fw = {"--kind", "firmware", "--version", "1.00"};
    // Puts the common options in front of the row's own. The order matters for the row with
    // --kind-byte, where the byte given later must prevail over the one that --kind stands for.
    auto plus = [&](std::vector<std::string> more) {
        more.insert(more.begin(), fw.begin(), fw.end());
        return more;
    };
    // The truncated sizes follow from 16 header bytes and 256 per page. No pages less 6 bytes
    // leaves 10; less 16 leaves an empty file, which is refused as a short header, not for a
    // reason of its own. Two pages less one byte is 527: one whole page and 255 bytes. The last
    // two rows also guard against a hang: a plain blocking open of a FIFO waits for a writer, and
    // /dev/zero never reaches an end.
    const Case cases[] = {
        {"short header", plus({"--pages", "0", "--truncate-bytes", "6"}), "", {"10 байт", "не загрузится: короткий заголовок (10 байт, а нужно 16 байт)"}},
        {"empty file", plus({"--pages", "0", "--truncate-bytes", "16"}), "", {"не загрузится: короткий заголовок"}},
        {"short last page", plus({"--pages", "2", "--truncate-bytes", "1"}), "",
         {"Страниц в файле:  1 и неполная последняя страница в 255 байт\n", "не загрузится: неполная последняя страница"}},
        {"unknown kind", plus({"--pages", "1", "--kind-byte", "2"}), "",
         {"Вид:              неизвестен (байт 10 равен 0x02)\n", "не загрузится: неизвестный вид"}},
        {"absent", {}, (dir_ / "absent.dat").string(),
         {"не загрузится: файл не открывается (нет такого файла или каталога)"}},
        {"a directory", {}, dir_.string(), {"не загрузится: это не обычный файл"}},
        {"a FIFO with no writer", {}, (dir_ / "fifo.dat").string(), {"не загрузится: это не обычный файл"}},
        {"a device without end", {}, "/dev/zero", {"не загрузится: это не обычный файл"}},
    };
    // Without the FIFO its row would test an absent path instead, so a failure here ends the test.
    ASSERT_EQ(::mkfifo((dir_ / "fifo.dat").c_str(), 0600), 0);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = c.makeArgs.empty() ? c.path : Make("bad" + std::to_string(n++) + ".dat", c.makeArgs);
        const Result info = Tool({"info", path});
        EXPECT_EQ(info.status, 1) << info.out;
        for (const std::string& part : c.shown) {
            EXPECT_TRUE(Has(info.out, part)) << "missing '" << part << "' in\n" << info.out;
        }
        // The comma matters: a refusal also contains the verb, but with a colon after it, while
        // the verdict on a good image goes on with a comma and the page count.
        EXPECT_FALSE(Has(info.out, "загрузится,")) << info.out;
    }
}

// The reader's verdict stands even where the file's size says less than
// was read (a file that shrank meanwhile; the files of /proc, whose size
// is 0): no page count is worked out from such a size.
TEST_F(ImageTool, InfoTakesNoPageCountFromASizeBelowWhatWasRead) {
    // The system reports this as a regular file, so it gets past the check that turns away
    // directories, FIFOs and devices, and the refusal has to come from the reading itself.
    const Result info = Tool({"info", "/proc/self/stat"});
    EXPECT_EQ(info.status, 1) << info.out;
    // Its size (0) says less than what a read finds: as the updater reads
    // it, the file is refused.
    EXPECT_TRUE(Has(info.out, "Итог:             не загрузится: файл изменился, пока его читали\n")) << info.out;
    EXPECT_FALSE(Has(info.out, "Страниц в файле")) << info.out;
}

// Both kinds end at device page 247: firmware starts at 0 and has room for 248 pages, event codes
// start at 192 and have room for 56. Hence 300 firmware pages leave 52 over and 60 event pages
// leave 4. Each kind is tried exactly at its bound, where no note may appear, and beyond it. Too
// many pages bring a note but no refusal, so the status stays 0.
TEST_F(ImageTool, InfoNotesPagesBeyondTheBound) {
    struct Case {
        const char* kind;
        const char* pages;
        std::string range;
        std::string note;  // empty: none expected
    };
    const Case cases[] = {
        {"firmware", "248", "0-247", ""},
        {"firmware", "300", "0-247", "за страницей 247 лежит ещё страниц: 52; это не будет передано: микрокод помещается не более чем в 248 страниц"},
        {"events", "56", "192-247", ""},
        {"events", "60", "192-247", "за страницей 247 лежит ещё страниц: 4; это не будет передано: таблица кодов событий помещается не более чем в 56 страниц"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kind << " " << c.pages);
        const std::string path =
            Make(std::string(c.kind) + c.pages + ".dat", {"--kind", c.kind, "--version", "1.00", "--pages", c.pages});
        const Result info = Tool({"info", path});
        EXPECT_EQ(info.status, 0) << info.out;
        EXPECT_TRUE(Has(info.out, "Страницы прибора: " + c.range + "\n")) << info.out;
        // The count in the file is reported in full even when fewer pages will be sent: 300 here
        // goes with 248 in the verdict.
        EXPECT_TRUE(Has(info.out, "Страниц в файле:  " + std::string(c.pages) + "\n")) << info.out;
        if (c.note.empty()) {
            EXPECT_FALSE(Has(info.out, "Примечание:")) << info.out;
        } else {
            EXPECT_TRUE(Has(info.out, "Примечание:       " + c.note + "\n")) << info.out;
        }
        // One side is made a std::string so that the text is compared; two plain char pointers
        // would be compared by address.
        const std::string sent = c.kind == std::string("firmware") ? "248" : "56";
        EXPECT_TRUE(Has(info.out, "загрузится, страниц к передаче: " + sent + "\n")) << info.out;
    }
}

// A file the system refuses is not bad usage: status 1, and the message
// gives the system's reason, in Russian as the rest.
TEST_F(ImageTool, FilesThatCannotBeReadOrWrittenSayWhy) {
    const std::string absent = (dir_ / "absent").string();
    const std::string noFolder = (dir_ / "no" / "out.dat").string();
    const std::vector<std::string> fw = {"make", "--kind", "firmware", "--version", "1.00"};
    auto plus = [&](std::vector<std::string> more) {
        more.insert(more.begin(), fw.begin(), fw.end());
        return more;
    };
    struct Case {
        std::vector<std::string> args;
        std::string said;
    };
    // The second row expects a failure to read, not to open: Linux lets a directory be opened for
    // reading and refuses only the read. In the third row the parent folder is missing, and the
    // tool must report that and not create it.
    const Case cases[] = {
        {plus({"--data", absent, "-o", (dir_ / "out.dat").string()}),
         "quendal-image: нельзя открыть " + absent + ": нет такого файла или каталога\n"},
        {plus({"--data", dir_.string(), "-o", (dir_ / "out.dat").string()}),
         "quendal-image: нельзя прочитать " + dir_.string() + ": это каталог\n"},
        {plus({"--pages", "1", "-o", noFolder}),
         "quendal-image: нельзя записать " + noFolder + ": нет такого файла или каталога\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const Result r = Tool(c.args);
        EXPECT_EQ(r.status, kRefused);
        // The whole text is compared, which also shows that the hint at --help, added to usage
        // errors, is left out when the system refuses a file.
        EXPECT_EQ(r.err, c.said);
        // Input that cannot be read must not leave an empty or partial image behind.
        EXPECT_FALSE(fs::exists(dir_ / "out.dat"));
    }
}

TEST_F(ImageTool, VersionIsTheProjectsAndTheUsageInRussian) {
    const Result r = Tool({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("quendal-image ") + kVersion + "\n");
    const Result help = Tool({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("Запуск: quendal-image info ФАЙЛ\n")) << help.out;
    // Every character of it is one that CP866 holds.
    EXPECT_EQ(Cp866FromOwnUtf8(help.out).find('?'), std::string::npos) << help.out;
}

TEST_F(ImageTool, BadUsageExitsTwoAndWritesNothing) {
    const std::string out = (dir_ / "out.dat").string();
    // Most rows are a valid command with one thing wrong. Some sit just past a limit: 1.256 has a
    // minor version that does not fit a byte, and --truncate-bytes 273 asks for one byte more than
    // the 272 of a one-page image. The row with both --pages and --data names a data file that
    // does not exist; status 2 shows that the conflict is found before the file is opened, which
    // would give status 1.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"convert"},
        {"info"},
        {"info", "a", "b"},
        {"make", "--kind", "rom", "--version", "1.00", "--pages", "1", "-o", out},
        {"make", "--version", "1.00", "--pages", "1", "-o", out},
        {"make", "--kind", "firmware", "--pages", "1", "-o", out},
        {"make", "--kind", "firmware", "--version", "1.00", "--pages", "1"},
        {"make", "--kind", "firmware", "--version", "1.00", "-o", out},
        {"make", "--kind", "firmware", "--version", "1.00", "--pages", "1", "--data", out, "-o", out},
        {"make", "--kind", "firmware", "--version", "1.256", "--pages", "1", "-o", out},
        {"make", "--kind", "firmware", "--version", "123.00", "--pages", "1", "-o", out},
        // Versions it cannot write as given: 3.5 would be shown 3.05.
        {"make", "--kind", "firmware", "--version", "3.5", "--pages", "1", "-o", out},
        {"make", "--kind", "firmware", "--version", "3.005", "--pages", "1", "-o", out},
        {"make", "--kind", "firmware", "--version", "03.05", "--pages", "1", "-o", out},
        {"make", "--kind", "firmware", "--version", "1.00", "--pages", "x", "-o", out},
        {"make", "--kind", "firmware", "--version", "1.00", "--pages", "1", "--kind-byte", "256", "-o", out},
        {"make", "--kind", "firmware", "--version", "1.00", "--pages", "1", "--truncate-bytes", "273", "-o", out},
        {"make", "--kind", "firmware", "--version", "1.00", "--pages", "1", "--bogus", "-o", out},
        {"make", "--kind", "firmware", "--version", "1.00", "--pages", "1", "-o"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        const Result r = Tool(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.err.starts_with("quendal-image: ")) << r.err;
        EXPECT_TRUE(r.err.ends_with("\n(справка: quendal-image --help)\n")) << r.err;
        // The rows share one output path and nothing is removed between them, so after a row that
        // does write the file the later rows fail as well; the first failure is the one to look
        // at.
        EXPECT_FALSE(fs::exists(out));
    }
}

}  // namespace
}  // namespace quendal::image_tool
