// Experiment files: a table of files, good and bad, each bad one with the
// place, the field and the reason it must be refused for; the shipped
// examples; and the log run a file makes in each language.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "tools/acq/experiment.h"
#include "tools/acq/sensor.h"
#include "tools/acq/toml_shelter.h"

namespace acq {
namespace {

// The smallest file that passes, for the bad files to differ from by one fault.
constexpr const char* GOOD = R"(title = "Essai"
[[channels]]
channel = "a0"
)";

// One refused text and what the error must say of it. Lines and columns count from 1, and field is
// the path of the key at fault, with list positions counted from 0, as in
// channels[1].sensor.preset. The accented texts further down use the same type.
struct Bad {
    const char* text;
    int line;
    int column;
    const char* field;
    const char* why;  // a part of the reason
    const char* what;
};

TEST(ExperimentFile, EachFaultIsSaidWithItsPlaceAndField) {
    // The place depends on the kind of fault. A bad value is marked where the value starts: in
    // sensor = "temp" the opening quote is column 10. An unknown or misplaced key is marked at the
    // key itself, column 1. A required top-level key that is missing has no place of its own and
    // is given as 1:1, while a level missing from [start] is marked at that table's header.
    const Bad rows[] = {
        {"title = \"x\"\n[[channels]]\nchannel = \"a0\"\nsensor = \"temp\"\n", 4, 10, "channels[0].sensor",
         "'temp' is no sensor: give temperature, light, pressure", "a sensor's text that log --sensor refuses"},
        {"title = \"x\"\n[[channels]]\nchannel = 0\n[[channels]]\nchannel = 1\nsensor = { preset = \"temp\" }\n", 6, 21,
         "channels[1].sensor.preset", "unknown preset \"temp\"; presets: temperature, light, pressure",
         "an unknown preset among fields, in the second channel"},
        {"title = \"x\"\ntitel = \"y\"\n[[channels]]\nchannel = 0\n", 2, 1, "titel", "unknown key \"titel\"",
         "a misspelt key is never ignored"},
        {"title = \"x\"\n[[channels]]\nchannel = 0\ninterval = 1\n", 4, 1, "channels[0].interval",
         "belongs to the file: write it above the first [table]", "a top-level key caught under a table"},
        {"title = \"x\"\n[[channels]]\nchannel = 0\nzz = 1\nname = 2\naa = 3\n", 4, 1, "channels[0].zz",
         "unknown key \"zz\"", "of several unknown keys, the first in the file (the table sorts them)"},
        {"[[channels]]\nchannel = 0\n", 1, 1, "title", "missing", "no title"},
        {"title = \"x\"\n", 1, 1, "channels", "missing", "no channel"},
        {"title = \"x\"\nchannels = []\n", 2, 12, "channels", "is empty", "an empty list of channels"},
        {"title = { de = \"x\" }\n[[channels]]\nchannel = 0\n", 1, 11, "title.de", "unknown key", "a third language"},
        {"title = {}\n[[channels]]\nchannel = 0\n", 1, 9, "title", "gives neither fr nor en", "a text in no language"},
        {"title = \"x\"\n[[channels]]\nchannel = \"a8\"\n", 3, 11, "channels[0].channel", "unknown channel",
         "a channel the device does not have"},
        {"title = \"x\"\n[[channels]]\nchannel = \"0-3\"\n", 3, 11, "channels[0].channel", "names 4 channels",
         "a range where one channel goes"},
        {"title = \"x\"\n[[channels]]\nchannel = 0\n[[channels]]\nchannel = \"a0\"\n", 5, 11, "channels[1].channel",
         "a0 is channels[0] already", "the same input twice, under two spellings"},
        {"title = \"x\"\n[[channels]]\nchannel = \"b2\"\nsensor = \"light\"\n", 4, 10, "channels[0].sensor",
         "a sensor goes on an analog input", "a sensor on a binary input"},
        {"title = \"x\"\n[[channels]]\nchannel = \"b2\"\nname = \"Porte\"\n", 4, 8, "channels[0].name",
         "keeps the library's name", "a name for a binary input, which log cannot give"},
        {"title = \"x\"\n[[channels]]\nchannel = 0\nname = \"a:b\"\n", 4, 8, "channels[0].name",
         "a ':' cannot be part of it", "a name that would cut the sensor's text"},
        {"title = \"x\"\n[[channels]]\nchannel = 0\nsensor = { law = \"linear\", points = [[1, 0], [1, 5]], unit = \"V\" }\n",
         4, 37, "channels[0].sensor.points", "two different volts", "a linear law through one volts twice"},
        {"title = \"x\"\n[[channels]]\nchannel = 0\nsensor = { law = \"table\", points = [[0, 0], [2, 1], [1, 2]], unit = \"N\" }\n",
         4, 36, "channels[0].sensor.points", "the volts of the points must rise", "a table out of order"},
        {"title = \"x\"\n[[channels]]\nchannel = 0\nsensor = { law = \"poly\", points = [[0, 0]], unit = \"N\" }\n", 4,
         35, "channels[0].sensor.points", "a poly law takes coefficients", "points for a polynomial"},
        {"title = \"x\"\n[[channels]]\nchannel = 0\nsensor = { law = \"linear\", points = [[0, 0], [5, 1]] }\n", 4, 10,
         "channels[0].sensor", "needs its unit", "a law without its unit"},
        {"title = \"x\"\n[[channels]]\nchannel = 0\nsensor = { law = \"linear\", points = [[0, 0], [5, \"1\"]], unit = \"N\" }\n",
         4, 50, "channels[0].sensor.points[1][1]", "is a string, give a number", "a point's value in quotes"},
        {"title = \"x\"\n[[channels]]\nchannel = 0\nsensor = { preset = \"light\", unit = \"klx\" }\n", 4, 37,
         "channels[0].sensor.unit", "a preset has its own unit", "a preset with a unit of its own"},
        {"title = \"x\"\ninterval = 86401\n[[channels]]\nchannel = 0\n", 2, 12, "interval", "is outside 0..86400 s",
         "an interval beyond a day, as --interval refuses it"},
        {"title = \"x\"\ninterval = \"1\"\n[[channels]]\nchannel = 0\n", 2, 12, "interval", "is a string, give a number",
         "a number in quotes"},
        {"title = \"x\"\ncount = 2.5\n[[channels]]\nchannel = 0\n", 2, 9, "count", "is a number, give a whole number",
         "a count that is not whole"},
        {"title = \"x\"\ncount = 0\n[[channels]]\nchannel = 0\n", 2, 9, "count", "is outside 1..1000000000", "no rows"},
        {"title = \"x\"\nduration = 5\ncount = 3\n[[channels]]\nchannel = 0\n", 3, 9, "count",
         "give count or duration, not both", "two ends: the later one is said"},
        {"title = \"x\"\nplot = \"run.png\"\n[[channels]]\nchannel = 0\n", 2, 8, "plot", "acq draws SVG only",
         "a plot in another format"},
        {"title = \"x\"\nplot_layout = \"grid\"\n[[channels]]\nchannel = 0\n", 2, 15, "plot_layout",
         "is auto, stacked, by-range or one-axis, not \"grid\"", "an unknown layout"},
        {"title = \"x\"\ncsv_dialect = \"german\"\n[[channels]]\nchannel = 0\n", 2, 15, "csv_dialect",
         "is plain or french", "an unknown dialect"},
        {"title = \"x\"\ncsv_volts = 1\n[[channels]]\nchannel = 0\n", 2, 13, "csv_volts", "give true or false",
         "a number for a boolean"},
        {"title = \"x\"\nmodule = \"ACQDRV3\"\n[[channels]]\nchannel = 0\n", 2, 10, "module", "ACQDRV1 (COM1) or ACQDRV2 (COM2)",
         "no third module"},
        {"title = \"x\"\nstart = \"rise:3:2.5\"\n[[channels]]\nchannel = 0\n", 2, 9, "start",
         "a3 is not a channel of this experiment (a0)", "a condition on a channel the run does not read"},
        {"title = \"x\"\nstop = \"sometime\"\n[[channels]]\nchannel = 0\n", 2, 8, "stop", "is no condition",
         "a condition's text that --stop-on refuses"},
        {"title = \"x\"\n[[channels]]\nchannel = 0\n[start]\nkind = \"rise\"\nchannel = 0\n", 4, 1, "start",
         "a rise condition needs its level", "a crossing without its level"},
        {"title = \"x\"\n[[channels]]\nchannel = \"b1\"\n[start]\nkind = \"up\"\nchannel = \"b7\"\n", 6, 11,
         "start.channel", "'b7' is not a binary input", "the rule's fault put on the field that made it"},
        {"title = \"x\"\n[[channels]]\nchannel = 0\n[start]\nkind = \"after\"\nseconds = 2\nlevel = 1\n", 7, 9,
         "start.level", "a after condition takes no level", "a field the kind has no use for"},
        {"title = \"x\"\n[[channels]]\nchannel = 0\n[start]\nkind = \"rise\"\nchannel = 0\nlevel = 2\nhysteresis = -1\n",
         8, 14, "start.hysteresis", "is not a hysteresis, 0 or more", "a negative hysteresis"},
        {"title = \"x\"\n[[channels]]\nchannel = 0\n[start]\non = \"now\"\npre = -1\n", 6, 7, "start.pre",
         "is outside 0..100000", "a negative number of rows before"},
        {"title = \"x\"\n[[channels]]\nchannel = 0\n[stop]\non = \"now\"\npre = 3\n", 6, 1, "stop.pre", "unknown key",
         "rows before a stop mean nothing"},
        {"title = \"x\"\n[[channels]]\nchannel = 0\n[start]\non = \"now\"\nkind = \"now\"\n", 6, 8, "start.kind",
         "give on or kind, not both", "a condition given twice"},
        {"title = \"x\"\ntitle = \"y\"\n", 2, 9, "", "cannot redefine existing string 'title'", "a key given twice, as TOML itself refuses"},
        {"title = \"x\n", 1, 11, "", "", "a string left open: toml++ says where the line ends"},
    };
    for (const Bad& row : rows) {
        // Names the row in each failure message, since all the rows run through the same few
        // checks.
        SCOPED_TRACE(row.what);
        try {
            ParseExperiment(row.text, "lab.toml");
            // Reached only when the parser accepts a bad text. It records a failure without
            // leaving the loop, so the remaining rows are still tried.
            ADD_FAILURE() << "accepted:\n" << row.text;
        } catch (const ExperimentError& e) {
            EXPECT_EQ(e.line, row.line) << e.what();
            EXPECT_EQ(e.column, row.column) << e.what();
            EXPECT_EQ(e.field, row.field) << e.what();
            // Only a part of the reason is looked for, so its wording can grow around that part
            // without a change to the table.
            EXPECT_NE(e.why.find(row.why), std::string::npos) << e.what();
            // the line an editor jumps to
            const std::string where = "lab.toml:" + std::to_string(row.line) + ":" + std::to_string(row.column) + ": ";
            // rfind with position 0 can match only at the start, so this is a test for a prefix.
            // The first row must begin "lab.toml:4:10: channels[0].sensor: "; an error without a
            // field goes from the place straight to the reason.
            EXPECT_EQ(std::string(e.what()).rfind(where + (e.field.empty() ? "" : e.field + ": "), 0), 0u) << e.what();
        }
    }
}

TEST(ExperimentFile, TheSmallestFileRunsOneChannelAsLogWould) {
    Experiment e = ParseExperiment(GOOD, "lab.toml");
    // Turning a file into a log run is a second step after parsing, because the language that
    // picks the names is known only here.
    LogOptions log = ExperimentLog(e, Language::French);
    ASSERT_EQ(log.channels.size(), 1u);
    EXPECT_EQ(log.channels[0].Id(), "a0");
    EXPECT_TRUE(log.sensors.empty());
    // The file sets no interval, output or start, so these are the defaults: a row each second, to
    // "-", started at once.
    EXPECT_EQ(log.interval, 1.0);
    EXPECT_EQ(log.csv, "-");
    EXPECT_EQ(log.startOn, "now");
    // Neither end is set, so both the count and the duration must test as false.
    EXPECT_FALSE(log.count || log.duration);
    EXPECT_EQ(e.module, "");
    EXPECT_EQ(e.port, "");
    // The options built from a file go through a check of their own, which throws on a bad one.
    // Parsing alone does not show that they pass it.
    EXPECT_NO_THROW(CheckLogOptions(log));
}

TEST(ExperimentFile, NamesAndSensorsFollowTheLanguage) {
    // The text mixes the forms a file may use: a channel as a number or a word, a name in one
    // language or two, a sensor as a table or in the one-line form, and a start condition written
    // as a table.
    const char* text = R"(title = { fr = "Décharge", en = "Discharge" }
module = "acqdrv2"
port = "/dev/ttyUSB0"
count = 3
[[channels]]
channel = 4
name = { fr = "Tension", en = "Voltage" }
[[channels]]
channel = "a1"
sensor = { law = "poly", coefficients = [0.1, 20, 0.5], unit = "kPa", name = { fr = "Pression" } }
[[channels]]
channel = "a2"
name = { en = "Warmth" }
sensor = "linear:0.5,0:4.5,100:°C:Chaleur"
[[channels]]
channel = "b3"
[start]
kind = "rise"
channel = "a1"
level = 50
hysteresis = 0.25
pre = 7
)";
    Experiment e = ParseExperiment(text, "lab.toml");
    // The module's name is accepted in small letters and kept in capitals.
    EXPECT_EQ(e.module, "ACQDRV2");
    EXPECT_EQ(e.port, "/dev/ttyUSB0");
    EXPECT_EQ(e.title.fr, "Décharge");
    EXPECT_EQ(e.title.en, "Discharge");
    struct Row {
        Language language;
        std::vector<std::string> sensors;
        const char* why;
    };
    // Four channels give three sensor texts, since b3 is binary and has none. Channel a4 has a
    // name but no sensor: a name travels inside a sensor's text, so it gets the law through 0,0
    // and 1,1, which leaves the volts as they are. On a2 the name Warmth takes the place of
    // Chaleur.
    const Row rows[] = {
        {Language::French,
         {"a4=linear:0,0:1,1:V:Tension", "a1=poly:0.1,20,0.5:kPa:Pression", "a2=linear:0.5,0:4.5,100:°C:Warmth"},
         "a name given in one language serves for both; the channel's name wins over the sensor's"},
        {Language::English,
         {"a4=linear:0,0:1,1:V:Voltage", "a1=poly:0.1,20,0.5:kPa:Pression", "a2=linear:0.5,0:4.5,100:°C:Warmth"},
         "the English names"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // One parsed experiment serves both languages, so making the log run for one must not
        // alter it for the other.
        LogOptions log = ExperimentLog(e, row.language);
        EXPECT_EQ(log.sensors, row.sensors);
        ASSERT_EQ(log.channels.size(), 4u);
        // Channels keep the order of the file, so the binary input comes last.
        EXPECT_EQ(log.channels[3].Id(), "b3");
        // The [start] table is folded into the one-line form: kind, channel, level, then
        // hysteresis. The rows before the start have no part in that text and go to preRows on
        // their own.
        EXPECT_EQ(log.startOn, "rise:a1:50:0.25");
        EXPECT_EQ(log.preRows, 7);
        EXPECT_EQ(log.count, 3);
        EXPECT_NO_THROW(CheckLogOptions(log));
    }
}

TEST(ExperimentFile, ShippedExamplesAreValid) {
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(EXPERIMENTS_DIR)) {
        // The folder may hold other files beside the examples; only those ending in .toml are
        // read, and subfolders are not entered.
        if (entry.path().extension() != ".toml") continue;
        SCOPED_TRACE(entry.path().string());
        ++seen;
        // Read through LoadExperiment and not ParseExperiment, so that opening and reading the
        // file is tried as well.
        Experiment e = LoadExperiment(entry.path().string());
        for (Language language : {Language::French, Language::English}) {
            EXPECT_FALSE(e.title.In(language).empty());
            EXPECT_FALSE(e.instructions.In(language).empty());
            // Run for both languages because the names go into the sensor texts, so one language
            // could be refused where the other passes.
            EXPECT_NO_THROW(CheckLogOptions(ExperimentLog(e, language)));
        }
        // a lab practical written for both languages says each text twice
        EXPECT_NE(e.title.fr, e.title.en);
    }
    // Without this count a wrong or empty folder would pass, since the loop would check nothing.
    // It must change whenever an example is added or removed.
    EXPECT_EQ(seen, 3);
}

TEST(ExperimentFile, EveryPresetTheCheckerListsIsOne) {
    // The list of presets is shown to the user when a preset is unknown, so a word in it that the
    // parser refused would send them in a circle. Each word is tried in the table form of a
    // sensor, as a preset field.
    for (const std::string& word : SensorPresetWords()) {
        SCOPED_TRACE(word);
        std::string text = "title = \"x\"\n[[channels]]\nchannel = 0\nsensor = { preset = \"" + word + "\" }\n";
        EXPECT_NO_THROW(ParseExperiment(text, "lab.toml"));
    }
}

TEST(ExperimentFile, AFileThatCannotBeReadHasNoPlace) {
    try {
        LoadExperiment("/nonexistent/lab.toml");
        ADD_FAILURE() << "a missing file was read";
    } catch (const ExperimentError& e) {
        EXPECT_EQ(e.line, 0);
        EXPECT_STREQ(e.what(), "/nonexistent/lab.toml: cannot be read");
    }
}

TEST(ExperimentFile, SummaryAsTheHeaderShowsIt) {
    // The file gives no interval, so "every 1 s" in the summary is the default. The channel's name
    // and unit come from the temperature preset, and the start condition is shown in its one-line
    // form.
    Experiment e = ParseExperiment("title = \"Cooling curve\"\nduration = 600\nstart = \"fall:a0:60\"\n"
                                   "output = \"cooling.csv\"\n[[channels]]\nchannel = 0\nsensor = \"temperature\"\n",
                                   "cooling.toml");
    EXPECT_EQ(ExperimentSummary(e, Language::English),
              "\"Cooling curve\": a0 Temperature (\u00b0C), every 1 s for 600 s, start on fall:a0:60, to cooling.csv");
}

// Seeded damage to the shipped files: every text is either an experiment or
// an ExperimentError whose place lies inside it, never another exception.
TEST(ExperimentFile, DamagedFilesAreRefusedWithAPlaceInside) {
    // A fixed seed gives the same sequence of numbers on each run, so a failure is not lost to
    // chance.
    std::mt19937 rng(20261226);
    // Mostly marks that TOML gives a meaning to, with a line end, a space, a digit and a letter,
    // so that much of the damage changes the structure and not just a word. The draws below use
    // sizeof less one to leave out the closing zero byte.
    const char pieces[] = "=[]{}\"',.#\n 0a:-";
    int refused = 0, runs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(EXPERIMENTS_DIR)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (int round = 0; round < 400; ++round) {
            // Each round starts again from the undamaged file, so damage does not pile up over the
            // 400 rounds.
            std::string text = original;
            // One to four changes: the remainder by 4 is 0 to 3.
            const int changes = 1 + static_cast<int>(rng() % 4);
            for (int c = 0; c < changes; ++c) {
                const std::size_t at = rng() % text.size();
                // Three kinds of damage, equally likely: one byte overwritten, a run of 1 to 8
                // bytes erased, or one byte inserted. Near the end of the text erase takes only
                // what is left. The changes work on bytes, so they can also split an accented
                // letter in two.
                switch (rng() % 3) {
                    case 0: text[at] = pieces[rng() % (sizeof pieces - 1)]; break;
                    case 1: text.erase(at, 1 + rng() % 8); break;
                    default: text.insert(at, 1, pieces[rng() % (sizeof pieces - 1)]); break;
                }
                // The next change takes a remainder by the text's size, which must not be zero.
                if (text.empty()) text = "x";
            }
            // One more than the line ends, so that an error placed just after the last of them
            // still counts as inside: "a\nb" has two lines, and so has "a\n".
            const long lines = 1 + std::count(text.begin(), text.end(), '\n');
            try {
                // Only ExperimentError is caught around this call. Another type of exception
                // leaves the loop and fails the test, which is how the rule that none other gets
                // out is checked.
                ParseExperiment(text, "damaged.toml");
                ++runs;
            } catch (const ExperimentError& e) {
                ++refused;
                EXPECT_GE(e.line, 1) << e.what() << "\n" << text;
                EXPECT_LE(e.line, lines) << e.what() << "\n" << text;
                EXPECT_GE(e.column, 1) << e.what();
            }
        }
    }
    // most damage is seen; some lands in a comment or a text and is harmless
    EXPECT_GT(refused, 500);
    // Printed so that a shift between the two counts can be seen while the test still passes.
    std::printf("damaged files: %d refused, %d still valid\n", refused, runs);
}

TEST(TomlShelter, HeaderExamplesAndARoundTrip) {
    std::string out;
    int line = 0, column = 0;
    // U+00E9 is moved up by 0xF0000 to U+F00E9 in plane 15, whose four bytes are the ones expected
    // below. HomeText moves it back.
    ASSERT_TRUE(ShelterText("\u00e9", out, line, column));
    EXPECT_EQ(out, "\xF3\xB0\x83\xA9");
    EXPECT_EQ(HomeText(out), "\u00e9");
    // Not every character beyond ASCII is moved: this arrow, U+2192, goes through with its three
    // bytes unchanged.
    ASSERT_TRUE(ShelterText("\xE2\x86\x92", out, line, column));
    EXPECT_EQ(out, "\xE2\x86\x92");
    // every character of the planes a file may hold comes home as it went
    const auto utf8 = [](char32_t u) {
        // The cast is written out because the braces below do not allow a silent narrowing from
        // char32_t to char.
        const auto byte = [](char32_t b) { return static_cast<char>(b); };
        // The length follows the size of the code point, from one byte to four. The first byte
        // holds the top bits under a length mark and each later one six bits under 0x80: 0xE9
        // gives 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
        if (u < 0x80) return std::string(1, byte(u));
        if (u < 0x800) return std::string{byte(0xC0 | (u >> 6)), byte(0x80 | (u & 0x3F))};
        if (u < 0x10000) return std::string{byte(0xE0 | (u >> 12)), byte(0x80 | ((u >> 6) & 0x3F)), byte(0x80 | (u & 0x3F))};
        return std::string{byte(0xF0 | (u >> 18)), byte(0x80 | ((u >> 12) & 0x3F)), byte(0x80 | ((u >> 6) & 0x3F)),
                           byte(0x80 | (u & 0x3F))};
    };
    std::mt19937 rng(42);
    // The upper ends of five ranges, used in turn. One draw over the whole span would seldom give
    // a short character. The last range stops at 0xEFFFF, just below plane 15, which ShelterText
    // refuses.
    const char32_t tops[] = {0x7F, 0x7FF, 0x3FFF, 0xFFFF, 0xEFFFF};
    std::string text;
    for (int i = 0; i < 20000; ++i) {
        const auto c = static_cast<char32_t>(rng() % (tops[i % 5] + 1));
        // The code points from D800 to DFFF are surrogates and have no valid form in UTF-8, so
        // they are left out and the text holds somewhat fewer than 20000 characters.
        if (c < 0xD800 || c > 0xDFFF) text += utf8(c);
    }
    ASSERT_TRUE(ShelterText(text, out, line, column));
    EXPECT_EQ(HomeText(out), text);
    // a plane-15 character of the file's own is refused where it is
    EXPECT_FALSE(ShelterText("ab\n\u00e9c\U000F00E9", out, line, column));
    // The column counts characters, not bytes: the accented letter and the c come first, so the
    // refused one is the third, although four bytes or more into its line. It has to be refused
    // because HomeText would bring it back as U+00E9.
    EXPECT_EQ(line, 2);
    EXPECT_EQ(column, 3);
}

TEST(ExperimentFile, AccentedTextsWhereTomlPlusPlusWouldStumble) {
    // a line-ending backslash, then a line that starts with an accented letter: valid TOML
    Experiment e = ParseExperiment("title = \"x\"\ndescription = \"\"\"Un condensateur \\\n   \u00e9clat\u00e9\"\"\"\n"
                                   "[[channels]]\nchannel = 0\nname = \"\u00c9t\u00e9 \u2d70\"\n",
                                   "lab.toml");
    // The backslash takes away the line end and the three spaces after it, so the two halves join
    // with the single space that stood before it. The accented letter that follows must count as
    // text, not as more space to drop.
    EXPECT_EQ(e.description.fr, "Un condensateur \u00e9clat\u00e9");
    // The name was given as one plain string, so it also answers for English.
    EXPECT_EQ(e.channels[0].name.en, "\u00c9t\u00e9 \u2d70");
    // These errors pass through the sheltered form of the text, so the reasons and field names
    // must come home first: the user has to see the letter that was typed. The columns are those
    // of the original text too.
    const Bad rows[] = {
        {"title = \"x\" \u00e9\n", 1, 13, "", "saw '\u00e9'", "an accent after a value, said as written"},
        {"title = \"x\"\n\"cl\u00e9\" = 1\n", 2, 1, "cl\u00e9", "unknown key \"cl\u00e9\"", "an accented key, said as written"},
        {"title = \"\U000F00E9\"\n", 1, 10, "", "plane 15", "a character that would come home as another"},
    };
    for (const Bad& row : rows) {
        SCOPED_TRACE(row.what);
        try {
            ParseExperiment(row.text, "lab.toml");
            ADD_FAILURE() << "accepted:\n" << row.text;
        } catch (const ExperimentError& err) {
            EXPECT_EQ(err.line, row.line) << err.what();
            EXPECT_EQ(err.column, row.column) << err.what();
            EXPECT_EQ(err.field, row.field) << err.what();
            EXPECT_NE(err.why.find(row.why), std::string::npos) << err.what();
        }
    }
}

TEST(ExperimentLanguage, HeaderExamples) {
    struct Row {
        const char* flag;
        const char* environment;
        Language language;
    };
    // The flag wins over the environment: en gives English even under fr_FR.UTF-8. Without a
    // choice there, a locale that starts with fr gives French, and C.UTF-8 gives English.
    const Row rows[] = {
        {"", "fr_FR.UTF-8", Language::French},
        {"en", "fr_FR.UTF-8", Language::English},
        {"", "C.UTF-8", Language::English},
        {"fr", "", Language::French},
        {"", "", Language::English},
    };
    for (const Row& row : rows) {
        // The rows have no text to say what each is for, so the two inputs themselves name the row
        // in a failure.
        SCOPED_TRACE(std::string(row.flag) + " / " + row.environment);
        EXPECT_EQ(ChooseLanguage(row.flag, row.environment), row.language);
    }
}

}  // namespace
}  // namespace acq
