/*
 * Runs the cross-validation commands from argument parsing to the printed report, either for one
 * pair of settings or for a grid of them. Both commands go through the same steps:
 * read_command_line collects the options as text, shared_settings and the value parsers turn them
 * into numbers, load_scoring reads the data and makes the folds, and score_until_interrupted does
 * the training. Helpers that can fail return an exit status, or -1 to go on. Interruptions are
 * looked for before refusals, and the report is printed only when every score is free of errors.
 */
#include "cli/cv_commands.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <tuple>

#include "cli/command_line.h"
#include "cli/cross_validation.h"
#include "cli/fold_assignment.h"
#include "cli/grid_plot.h"
#include "cli/training.h"
#include "core/call_contract.h"
#include "core/team/thread_count.h"
#include "io/file_io.h"
#include "io/numbers.h"
#include "io/progress.h"
#include "io/text_input.h"
#include "io/train_command.h"
#include "platform/interrupt_request.h"

namespace kt::cli {

using io::DataResult;
using io::DataShape;
using io::interrupt_monitor;
using io::option_value;
using io::parse_data;
using io::parse_finite_number;
using io::read_whole_file;
using io::write_file_atomically;

namespace {

constexpr std::int32_t default_folds = 5;
constexpr std::uint64_t default_seed = 1;
// Bounds each list on its own, so that a tiny STEP is refused before it fills the memory. A grid
// can still have the product of two such lists as its points.
constexpr std::size_t max_list_values = 10000;

// What both commands read from the command line, as text.
struct CommandLine {
  // Values stay text here and are parsed later, so that an error can quote what was typed. These
  // four have defaults; an empty cache means that --cache was not given.
  std::string trainer = "auto", tol = "1e-3", cache, threads = "all";
  // Optional where the command must tell an absent option from a given one, for the required
  // options, the exclusions and the choice of a default.
  std::optional<std::string> kernel_scale, ridge, folds, seed, fold_ids, save_folds, plot;
  bool trainer_given = false;
  bool loo = false;  // leave-one-out from cholesky's factor in the place of folds
  std::vector<std::string> paths;
};

// Parses argv[2..]; returns an exit status, or -1 to go on.
int read_command_line(int argc, char** argv, bool grid, CommandLine& line) {
  struct Known {
    const char* name;
    std::optional<std::string>* slot;
  };
  // Options that only store their text share this table; a new one needs just a row here and a
  // slot in CommandLine.
  const Known known[] = {{"--kernel-scale", &line.kernel_scale},
                         {"--ridge", &line.ridge},
                         {"--folds", &line.folds},
                         {"--seed", &line.seed},
                         {"--fold-ids", &line.fold_ids},
                         {"--save-folds", &line.save_folds},
                         {"--plot", &line.plot}};
  // Starts at 2, past the program's name and the command's.
  for (int k = 2; k < argc; ++k) {
    const std::string_view arg = argv[k];
    bool missing = false, matched = false;
    std::string value;
    // Compared directly because it takes no value; option_value handles only the options that do.
    if (arg == "--loo") {
      line.loo = true;
      continue;
    }
    if (option_value("--trainer", argc, argv, k, value, missing)) {
      line.trainer = value;
      line.trainer_given = true;
      matched = true;
    } else if (option_value("--tol", argc, argv, k, value, missing)) {
      line.tol = value;
      matched = true;
    } else if (option_value("--cache", argc, argv, k, value, missing)) {
      line.cache = value;
      matched = true;
    } else if (option_value("--threads", argc, argv, k, value, missing)) {
      line.threads = value;
      matched = true;
    } else {
      for (const Known& option : known) {
        // Skipping the row lets cv report --plot as an unknown option through the check further
        // down.
        if (!grid && std::string_view(option.name) == "--plot") continue;
        if (option_value(option.name, argc, argv, k, value, missing)) {
          *option.slot = value;
          matched = true;
          break;
        }
      }
    }
    // Looked at before matched, so that an option at the end of the line without its value is
    // reported whether or not it also counted as matched.
    if (missing) return usage_error("option '" + std::string(arg) + "' needs a value");
    if (matched) continue;
    // A lone "-" is not taken for an option and goes to the paths.
    if (arg.size() > 1 && arg[0] == '-')
      return usage_error("unknown option '" + std::string(arg) + "'");
    line.paths.emplace_back(arg);
  }
  const char* command = grid ? "grid" : "cv";
  // These checks wait until the whole line is read, so the order of the options makes no
  // difference.
  if (line.paths.size() != 1) return usage_error(std::string(command) + " takes one data file");
  if (!line.kernel_scale) return usage_error(std::string(command) + " needs --kernel-scale");
  if (!line.ridge) return usage_error(std::string(command) + " needs --ridge");
  if (line.seed && line.fold_ids) return usage_error("--seed and --fold-ids exclude each other");
  if (line.loo) {
    // Leave-one-out is n folds of one pattern, from cholesky's factor: it
    // takes no folds and no other trainer, and never falls back to one.
    for (const auto& [name, given] :
         {std::pair{"--folds", line.folds.has_value()}, std::pair{"--seed", line.seed.has_value()},
          std::pair{"--fold-ids", line.fold_ids.has_value()},
          std::pair{"--save-folds", line.save_folds.has_value()}})
      if (given)
        return usage_error(std::string("--loo and ") + name +
                           " exclude each other: leave-one-out leaves out each pattern in turn");
    // "auto" passes because shared_settings puts cholesky in its place under --loo; any other
    // named trainer is refused instead of being silently replaced.
    if (line.trainer_given && line.trainer != "cholesky" && line.trainer != "auto")
      return usage_error("--loo is leave-one-out from cholesky's factor, not '" + line.trainer +
                         "'; for " + line.trainer + " use --folds K");
  }
  // Real exit statuses are 0 or more, so the callers go on exactly when status >= 0 is false.
  return -1;
}

// The settings that every training of the command shares (kernel_scale and
// ridge are filled in per grid point).
int shared_settings(const CommandLine& line, TrainSettings& settings, std::int32_t& threads) {
  const std::string error = shared_train_settings(line.loo ? "cholesky" : line.trainer, line.tol,
                                                  line.cache, line.threads, settings);
  if (!error.empty()) return usage_error(error);
  threads = settings.threads;
  return -1;
}

// from_chars takes no leading blank or plus sign, and the end check refuses anything left over:
// "5" gives 5, while "5x", " 5", "1" and a number beyond 32 bits give nothing.
std::optional<std::int32_t> parse_fold_count(const std::string& text) {
  std::int32_t value = 0;
  const auto [stop, status] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (status != std::errc{} || stop != text.data() + text.size() || value < 2) return std::nullopt;
  return value;
}

// Parsing into an unsigned type refuses a minus sign, so "-1" does not wrap to a huge seed;
// 18446744073709551615 is the largest value accepted.
std::optional<std::uint64_t> parse_seed(const std::string& text) {
  std::uint64_t value = 0;
  const auto [stop, status] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || status != std::errc{} || stop != text.data() + text.size())
    return std::nullopt;
  return value;
}

// fold_of holds one number from 1 to count for each pattern, in the order of the data. Under --loo
// the struct stays empty with count 0.
struct Folds {
  std::vector<std::int32_t> fold_of;
  std::int32_t count = 0;
  std::string description;  // how they were made, for the report's first line
};

// The data file alone; returns an exit status, or -1.
int load_data(const CommandLine& line, DataSet& data) {
  std::string text, error;
  if (!read_whole_file(line.paths[0], text, error)) return input_error(error);
  DataResult parsed = parse_data(line.paths[0], text, DataShape{});
  if (!parsed.data) return input_error(parsed.error);
  // parsed.data is known to be present here, so its arrays are moved out and not copied.
  data = std::move(*parsed.data);
  return -1;
}

// The data file and the folds of its patterns; returns an exit status, or -1.
int load_data_and_folds(const CommandLine& line, DataSet& data, Folds& folds) {
  // Kept apart from the default, because with --fold-ids only a count the user asked for may
  // contradict the file.
  std::optional<std::int32_t> requested;
  if (line.folds) {
    requested = parse_fold_count(*line.folds);
    if (!requested)
      return usage_error("--folds takes a whole number of 2 or more, not '" + *line.folds + "'");
  }
  std::uint64_t seed = default_seed;
  if (line.seed) {
    const std::optional<std::uint64_t> s = parse_seed(*line.seed);
    if (!s)
      return usage_error("--seed takes a whole number from 0 to 2^64 - 1, not '" + *line.seed +
                         "'");
    seed = *s;
  }

  // Comes after the parsing of --folds and --seed, so that a mistyped option is reported without
  // reading a large data file.
  if (const int status = load_data(line, data); status >= 0) return status;
  std::string text, error;
  if (line.fold_ids) {
    if (!read_whole_file(*line.fold_ids, text, error)) return input_error(error);
    FoldIdsResult ids = parse_fold_ids(text, *line.fold_ids, data.n);
    if (!ids.error.empty()) return input_error(ids.error);
    // --folds 5 with a file that numbers 4 folds ends here. Without --folds the count is simply
    // taken from the file.
    if (requested && *requested != ids.folds)
      return input_error("--folds " + std::to_string(*requested) + " but " + *line.fold_ids +
                         " has " + std::to_string(ids.folds) + " folds");
    folds.fold_of = std::move(ids.fold_of);
    folds.count = ids.folds;
    folds.description = "folds from " + *line.fold_ids;
  } else {
    folds.count = requested ? *requested : default_folds;
    // With more folds than patterns some fold would have no test pattern, and its scores would
    // divide by zero.
    if (folds.count > data.n)
      return input_error(std::to_string(folds.count) + " folds for " + std::to_string(data.n) +
                         " patterns: each fold needs a pattern (lower --folds)");
    folds.fold_of = assign_folds(data.y, folds.count, seed);
    folds.description = std::string(has_sign_targets(data.y) ? "stratified, " : "") + "seed " +
                        std::to_string(seed);
  }
  // Written before any training starts, so a path that cannot be written costs no training time.
  // It applies to folds read from --fold-ids as well as to assigned ones.
  if (line.save_folds &&
      !write_file_atomically(*line.save_folds, format_fold_ids(folds.fold_of), error))
    return input_error(error);
  return -1;
}

// Every task's training, with Ctrl-C taken as a request to stop them all:
// each fold's training polls the same flag.
std::vector<FoldScore> score_folds_until_interrupted(const DataSet& data, const Folds& folds,
                                                     const std::vector<TrainSettings>& points,
                                                     std::int32_t threads) {
  // Ctrl-C is a polled request only between these two calls; outside them it is not collected.
  // interruption() asks for the request after the second call, so the request has to outlast it.
  platform::take_interrupts_as_requests();
  std::vector<FoldScore> scores = score_folds(data, folds.fold_of, folds.count, points, threads);
  platform::stop_taking_interrupts();
  return scores;
}

// The same for leave-one-out: one score per point.
std::vector<FoldScore> score_loo_until_interrupted(const DataSet& data,
                                                   const std::vector<TrainSettings>& points,
                                                   std::int32_t threads) {
  platform::take_interrupts_as_requests();
  std::vector<FoldScore> scores = score_leave_one_out(data, points, threads);
  platform::stop_taking_interrupts();
  return scores;
}

// What a command scores and how its report names it: K folds, or
// leave-one-out with one score a point.
struct Scoring {
  // Under leave-one-out folds is left unfilled, so code shared by both kinds must use per_point()
  // and not folds.count: the grid divides task numbers by it, and count would be 0.
  bool loo = false;
  Folds folds;
  // Scores a point has: K, or 1.
  std::size_t per_point() const { return loo ? 1 : static_cast<std::size_t>(folds.count); }
  // "5-fold cross-validation (seed 1)" or "leave-one-out cross-validation
  // (exact, from the factor)".
  std::string description() const {
    if (loo) return "leave-one-out cross-validation (exact, from the factor)";
    return std::to_string(folds.count) + "-fold cross-validation (" + folds.description + ")";
  }
};

// The data and the folds, or the data alone for leave-one-out; returns an
// exit status, or -1.
int load_scoring(const CommandLine& line, DataSet& data, Scoring& scoring) {
  scoring.loo = line.loo;
  if (line.loo) return load_data(line, data);
  return load_data_and_folds(line, data, scoring.folds);
}

std::vector<FoldScore> score_until_interrupted(const DataSet& data, const Scoring& scoring,
                                               const std::vector<TrainSettings>& points,
                                               std::int32_t threads) {
  if (scoring.loo) return score_loo_until_interrupted(data, points, threads);
  return score_folds_until_interrupted(data, scoring.folds, points, threads);
}

// When Ctrl-C stopped the trainings: the first interrupted task's message,
// e.g. "fold 2: Training interrupted after 640 iterations.", or "interrupted"
// when none had started; empty otherwise.
template <class Name>
std::string interruption(const std::vector<FoldScore>& scores, Name name_of_task) {
  // A score marked as interrupted is preferred because its error tells how far that training got.
  // The fallback covers a request that came when no score carries the mark.
  for (std::size_t t = 0; t < scores.size(); ++t)
    if (scores[t].interrupted) return name_of_task(t) + ": " + scores[t].error;
  return platform::interrupt_requested() ? "interrupted" : "";
}

// The first refusal among the results, without the fold's name when every
// training was refused for the same reason (a setting out of range).
template <class Name>
int report_refusal(const std::vector<FoldScore>& scores, Name name_of_task) {
  // Only the first entry with an error decides the report. If all entries hold that very text, it
  // is printed alone; if just one differs or has no error, the name of the first failing task goes
  // in front. Returns -1 when no entry has an error.
  for (std::size_t t = 0; t < scores.size(); ++t) {
    if (scores[t].error.empty()) continue;
    bool same_everywhere = true;
    for (const FoldScore& s : scores)
      same_everywhere = same_everywhere && s.error == scores[t].error;
    return input_error(same_everywhere ? scores[t].error
                                       : name_of_task(t) + ": " + scores[t].error);
  }
  return -1;
}

// 17 significant digits are enough to read back the same double. The longest result, with sign,
// point and a three-digit exponent, has 24 characters, so the buffer is large enough.
std::string number(double v) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.17g", v);
  return buffer;
}

// 'text', built piece by piece: GCC 12 warns wrongly (-Wrestrict) about "'" + string.
std::string quoted(std::string_view text) {
  std::string q(1, '\'');
  q.append(text);
  q.push_back('\'');
  return q;
}

// 2^e, exact (ldexp) for a whole e.
double power_of_two(double e) {
  // ldexp takes only whole exponents; 2^0.5 goes through exp2 and is rounded.
  if (e != std::floor(e)) return std::exp2(e);
  // The clamp keeps the cast to int defined for exponents such as 1e300. It does not change the
  // result, since 2^4000 is already infinite as a double and 2^-4000 is already 0.
  return std::ldexp(1.0, static_cast<int>(std::fmax(-4000.0, std::fmin(4000.0, e))));
}

}  // namespace

// Accepts either a comma list or one range and keeps the written order and any duplicates:
// "0.5,2^3" gives 0.5 and 8. On failure values is emptied, so a result holds either values or an
// error, not both.
ValueListResult parse_value_list(std::string_view text) {
  ValueListResult result;
  auto fail = [&](const std::string& why) {
    result.values.clear();
    result.error = quoted(text) + " is not a list: " + why;
    return result;
  };
  // A number, or 2^E for a number E: the value, and E through `exponent`.
  auto term = [](std::string_view t, std::optional<double>& exponent) -> std::optional<double> {
    // Cleared on every call, so that a set exponent afterwards means the text really had the form
    // 2^E.
    exponent.reset();
    if (t.size() > 2 && t.substr(0, 2) == "2^") {
      exponent = parse_finite_number(t.substr(2));
      if (!exponent) return std::nullopt;
      return power_of_two(*exponent);
    }
    return parse_finite_number(t);
  };
  if (text.find(':') != std::string_view::npos) {
    // A colon anywhere makes the whole text a range, which must have exactly two of them; a range
    // cannot be mixed into a comma list.
    const std::size_t a = text.find(':'), b = text.find(':', a + 1);
    if (b == std::string_view::npos || text.find(':', b + 1) != std::string_view::npos)
      return fail("a range is 2^A:2^B:STEP");
    std::optional<double> first, last;
    const std::optional<double> step = parse_finite_number(text.substr(b + 1));
    // The exponents are what the range steps through, so both ends must be written as 2^E. "1:8:1"
    // is refused here although 1 and 8 are fine numbers, because term leaves the exponent unset.
    if (!term(text.substr(0, a), first) || !first || !term(text.substr(a + 1, b - a - 1), last) ||
        !last)
      return fail("a range is 2^A:2^B:STEP, with A and B numbers");
    if (!step || !(*step > 0.0)) return fail("the STEP of 2^A:2^B:STEP must be a number above 0");
    if (*first > *last) return fail("2^A:2^B:STEP needs A <= B");
    // Both ends count, hence the + 1: 2^-1:2^1:0.5 gives floor(2 / 0.5) + 1 = 5 values. The 1e-9
    // makes up for rounding: for 2^0:2^0.3:0.1 the quotient 0.3 / 0.1 comes out just under 3, and
    // without it the last value would be lost. A STEP that does not divide the span stops below B.
    const double count = std::floor((*last - *first) / *step + 1e-9) + 1.0;
    // Tested while count is still a double, because converting a huge or infinite count to an
    // integer would be undefined.
    if (!(count <= static_cast<double>(max_list_values)))
      return fail("more than " + std::to_string(max_list_values) + " values");
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(count); ++i) {
      // Each exponent is computed from A and i, not by adding STEP repeatedly, so rounding errors
      // do not pile up along the range.
      result.values.push_back(power_of_two(*first + i * *step));
      if (!std::isfinite(result.values.back())) return fail("2^B is beyond the largest double");
    }
    return result;
  }
  std::size_t start = 0;
  for (;;) {
    // "1,2^3" is read as the item from 0 to the comma at 1, then start moves to 2; no further
    // comma is found, so the item runs to the end of the text and the loop stops.
    const std::size_t comma = text.find(',', start);
    const std::string_view item =
        text.substr(start, comma == std::string_view::npos ? comma : comma - start);
    std::optional<double> unused;
    const std::optional<double> value = term(item, unused);
    if (!value) return fail(quoted(item) + " is neither a number nor 2^E");
    // A finite E is not enough: 2^2000 parses but is infinite as a double.
    if (!std::isfinite(*value)) return fail(quoted(item) + " is beyond the largest double");
    // Tested before the value is added, so a list of exactly max_list_values items is still
    // accepted.
    if (result.values.size() >= max_list_values)
      return fail("more than " + std::to_string(max_list_values) + " values");
    result.values.push_back(*value);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return result;
}

void print_cv_usage(std::FILE* to) {
  std::fprintf(to,
               "       pairfit cv [--folds K] [--seed S | --fold-ids FILE] [--save-folds FILE]\n"
               "                  [--threads N|all] [train options] DATA\n"
               "       pairfit cv --loo [--threads N|all] [train options] DATA\n"
               "       pairfit grid --kernel-scale LIST --ridge LIST [--plot FILE.png]\n"
               "                  [--loo | cv options] DATA\n"
               "\n"
               "  --folds K           cross-validation folds (default 5), a seeded shuffle,\n"
               "                      stratified when every target is +1 or -1\n"
               "  --loo               exact leave-one-out from cholesky's factor in the place\n"
               "                      of folds, about two trainings' work a ridge; cholesky's\n"
               "                      matrix must fit in --cache (else use --folds K with\n"
               "                      --trainer maxgain)\n"
               "  --seed S            the shuffle's seed (default 1)\n"
               "  --fold-ids FILE     one fold number (1..K) per pattern, one per line\n"
               "  --save-folds FILE   writes the fold numbers used, in that form\n"
               "  --threads N|all     threads for the trainings; all (default) is every CPU\n"
               "  LIST                a,b,c (numbers or 2^E) or 2^A:2^B:STEP\n"
               "  --plot FILE.png     heat map of the mean scores, drawn by gnuplot\n");
}

// Cheap checks come first: the options and both numbers are settled before the data file is read,
// and nothing goes to stdout until every score has proved free of errors. Whether the two numbers
// are in range is left to the checks made with each training, whose refusal comes back as a
// score's error.
int run_cv_command(int argc, char** argv) {
  CommandLine line;
  if (const int status = read_command_line(argc, argv, false, line); status >= 0) return status;
  TrainSettings settings;
  std::int32_t threads = 1;
  if (const int status = shared_settings(line, settings, threads); status >= 0) return status;
  // Each tuple carries the option's name for the message, a copy of its text and the address of
  // the setting to fill, so both options share one parse and one error.
  for (auto [option, text, value] :
       {std::tuple{"--kernel-scale", *line.kernel_scale, &settings.kernel_scale},
        std::tuple{"--ridge", *line.ridge, &settings.ridge}}) {
    const std::optional<double> v = parse_finite_number(text);
    if (!v) return usage_error(std::string(option) + " takes a finite number, not '" + text + "'");
    *value = *v;
  }
  DataSet data;
  Scoring scoring;
  if (const int status = load_scoring(line, data, scoring); status >= 0) return status;
  const Folds& folds = scoring.folds;
  // Every fold's training part is smaller than the data: what "auto" takes
  // for the whole data fits each fold.
  const std::string chosen = choose_auto_trainer(data.n, settings);

  // Follows the choice of the trainer, because interrupt_monitor is given the trainer's name.
  settings.monitor = interrupt_monitor(settings.trainer);
  const std::vector<FoldScore> scores = score_until_interrupted(data, scoring, {settings}, threads);
  const auto name_of_task = [&](std::size_t t) {
    return scoring.loo ? std::string("leave-one-out") : "fold " + std::to_string(t + 1);
  };
  // Must come before report_refusal: an interrupted score carries an error text too, and would
  // otherwise end as bad input and not as an interrupted program.
  if (const std::string stopped = interruption(scores, name_of_task); !stopped.empty())
    end_interrupted(stopped);
  if (const int status = report_refusal(scores, name_of_task); status >= 0) return status;

  const bool signs = has_sign_targets(data.y);
  if (!chosen.empty()) std::printf("%s\n", chosen.c_str());
  std::printf("%s: %s on %d patterns of %d features\n", settings.trainer.c_str(),
              scoring.description().c_str(), data.n, data.d);
  // Leave-one-out has a single pooled score, so there are neither fold lines nor a mean to print.
  if (scoring.loo) {
    const FoldScore& s = scores[0];
    std::printf("leave-one-out: %d patterns, RMSE %.17g", s.size, s.rmse);
    if (signs) std::printf(", accuracy %.17g (%d of %d)", s.accuracy, s.right, s.size);
    std::printf("\n");
    // stdout is buffered, so a failed write, for instance on a full disk, may show only at this
    // flush; checking it keeps a lost report from ending with status 0.
    return std::fflush(stdout) == 0 ? 0 : input_error("cannot write to stdout");
  }
  for (std::int32_t f = 0; f < folds.count; ++f) {
    const FoldScore& s = scores[static_cast<std::size_t>(f)];
    std::printf("fold %d: %d patterns, RMSE %.17g", f + 1, s.size, s.rmse);
    if (signs) std::printf(", accuracy %.17g (%d of %d)", s.accuracy, s.right, s.size);
    std::printf("\n");
    // Goes to stderr so that the report on stdout keeps the same lines with or without warnings.
    if (!s.warning.empty())
      std::fprintf(stderr, "pairfit: warning: fold %d: %s\n", f + 1, s.warning.c_str());
  }
  // report_refusal has ruled out errors by now, which mean_scores needs, since an entry with an
  // error holds zeros that would pull the mean down.
  const MeanScores mean = mean_scores(scores.data(), folds.count);
  std::printf("mean: RMSE %.17g", mean.rmse);
  if (signs) std::printf(", accuracy %.17g", mean.accuracy);
  std::printf("\n");
  return std::fflush(stdout) == 0 ? 0 : input_error("cannot write to stdout");
}

// Works as the cv command does, but over every pair from two lists, and adds the table, the choice
// of the best pair and the optional plot. All values and the presence of gnuplot are checked
// before the data is read, so that a long grid does not fail late over something known at the
// start.
int run_grid_command(int argc, char** argv) {
  CommandLine line;
  if (const int status = read_command_line(argc, argv, true, line); status >= 0) return status;
  TrainSettings settings;
  std::int32_t threads = 1;
  if (const int status = shared_settings(line, settings, threads); status >= 0) return status;
  const ValueListResult scales = parse_value_list(*line.kernel_scale);
  if (!scales.error.empty()) return usage_error("--kernel-scale " + scales.error);
  const ValueListResult ridges = parse_value_list(*line.ridge);
  if (!ridges.error.empty()) return usage_error("--ridge " + ridges.error);
  // One value out of range refuses the whole grid at once, before any of its other points is
  // trained.
  for (double s : scales.values)
    if (!kernel_scale_is_accepted(s))
      return usage_error("--kernel-scale values must be finite and not negative, not " + number(s));
  for (double r : ridges.values)
    if (!ridge_is_accepted(r))
      return usage_error("--ridge values must be not below 0 and below 2^1022, not " + number(r));

  std::string plot_temporary;
  if (line.plot) {
    // The logarithm of 0 is not finite, so a 0 that is fine as a setting has no place on the
    // plot's axes.
    for (const std::vector<double>* axis : {&scales.values, &ridges.values})
      for (double v : *axis)
        if (!(v > 0.0)) return usage_error("--plot draws log2 axes: every value must be above 0");
    if (!gnuplot_available()) return input_error("--plot needs gnuplot, which is not on the PATH");
  }
  DataSet data;
  Scoring scoring;
  if (const int status = load_scoring(line, data, scoring); status >= 0) return status;
  // Every fold's training part is smaller than the data: what "auto" takes
  // for the whole data fits each fold.
  const std::string chosen = choose_auto_trainer(data.n, settings);
  std::string error;
  // Reserved before the training, so that a plot path that cannot be written is found early. From
  // here on plot_temporary names a file that the exits for interruption and refusal have to
  // remove.
  if (line.plot && !reserve_plot_file(*line.plot, plot_temporary, error)) return input_error(error);

  settings.monitor = interrupt_monitor(settings.trainer);
  // Ridges change fastest, which puts the points of one kernel scale next to each other;
  // score_cholesky_folds and score_leave_one_out share a kernel matrix only between neighbours.
  // With 2 scales and 3 ridges, point 4 is the second scale with the second ridge.
  std::vector<TrainSettings> points;
  for (double s : scales.values)
    for (double r : ridges.values) {
      TrainSettings p = settings;
      p.kernel_scale = s;
      p.ridge = r;
      points.push_back(p);
    }
  const std::vector<FoldScore> scores = score_until_interrupted(data, scoring, points, threads);
  // The scores of point p start at p * k, so a task number splits back into its parts: with k = 5,
  // task 12 is point 12 / 5 = 2 and fold 12 % 5 + 1 = 3.
  const std::size_t k = scoring.per_point();
  const auto name_of_task = [&](std::size_t t) {
    const TrainSettings& p = points[t / k];
    return "kernel_scale " + number(p.kernel_scale) + " ridge " + number(p.ridge) +
           (scoring.loo ? std::string() : " fold " + std::to_string(t % k + 1));
  };
  if (const std::string stopped = interruption(scores, name_of_task); !stopped.empty()) {
    // Has to happen first, as end_interrupted does not return.
    if (!plot_temporary.empty()) std::remove(plot_temporary.c_str());
    end_interrupted(stopped);
  }
  if (const int status = report_refusal(scores, name_of_task); status >= 0) {
    if (!plot_temporary.empty()) std::remove(plot_temporary.c_str());
    return status;
  }

  const bool signs = has_sign_targets(data.y);
  if (!chosen.empty()) std::printf("%s\n", chosen.c_str());
  std::printf("%s: %s on %d patterns of %d features, %zu kernel scales by %zu ridges\n",
              settings.trainer.c_str(), scoring.description().c_str(), data.n, data.d,
              scales.values.size(), ridges.values.size());
  // K folds' scores are means over the folds; leave-one-out's are pooled
  // over the patterns (one score a point, which mean_scores leaves as it is).
  const char* score_kind = scoring.loo ? "LOO" : "mean";
  // The column width of 24 is that of the rows below and fits the longest number that %.17g
  // prints, so the columns stay aligned.
  std::printf("%-24s %-24s %-24s%s\n", "kernel_scale", "ridge",
              scoring.loo ? "loo_rmse" : "mean_rmse",
              signs ? (scoring.loo ? " loo_accuracy" : " mean_accuracy") : "");
  std::vector<MeanScores> means;
  std::size_t best = 0, warnings = 0;
  bool has_best = false;
  for (std::size_t p = 0; p < points.size(); ++p) {
    // Averages the k neighbouring scores that belong to point p.
    const MeanScores m = mean_scores(&scores[p * k], static_cast<std::int32_t>(k));
    means.push_back(m);
    // Adds 1 for each fold whose training left a warning, so a single point can count up to k
    // times, in line with the total of trainings printed below.
    for (std::size_t f = 0; f < k; ++f) warnings += !scores[p * k + f].warning.empty();
    std::printf("%-24.17g %-24.17g %-24.17g", points[p].kernel_scale, points[p].ridge, m.rmse);
    if (signs) std::printf(" %.17g", m.accuracy);
    std::printf("\n");
    // The best: the highest mean accuracy for +1/-1 targets, with ties going
    // to the lower mean RMSE, otherwise the lowest mean RMSE; the first in
    // table order among equals.  A NaN never wins.
    if (std::isnan(m.rmse) && !signs) continue;
    // The first point that gets here is taken without a comparison, because best does not refer to
    // a real candidate before that.
    if (!has_best) {
      best = p;
      has_best = true;
      continue;
    }
    const MeanScores& b = means[best];
    // For signs, accuracies 0.9, 0.9, 0.9 with RMSE 0.5, 0.4, 0.4 choose the second point: it wins
    // the tie on RMSE, and the third is only equal. The strict comparisons are what keep the
    // earlier point.
    const bool better =
        signs ? (m.accuracy > b.accuracy || (m.accuracy == b.accuracy && m.rmse < b.rmse))
              : m.rmse < b.rmse;
    if (better) best = p;
  }
  if (has_best) {
    std::printf("best: kernel_scale %.17g ridge %.17g, %s RMSE %.17g", points[best].kernel_scale,
                points[best].ridge, score_kind, means[best].rmse);
    if (signs) std::printf(", %s accuracy %.17g", score_kind, means[best].accuracy);
    std::printf("\n");
  } else {
    // Reached only without sign targets, since only then are points with a NaN RMSE passed over.
    std::printf("best: none (every %s RMSE is NaN)\n", score_kind);
  }
  if (warnings > 0)
    std::fprintf(stderr, "pairfit: warning: %zu of %zu trainings stopped before reaching tol\n",
                 warnings, scores.size());

  if (line.plot) {
    GridPlot plot;
    plot.kernel_scales = scales.values;
    plot.ridges = ridges.values;
    // In table order, ridge changing fastest, so scores[i * ridges + j] belongs to scale i and
    // ridge j; best uses the same numbering.
    for (const MeanScores& m : means) plot.scores.push_back(signs ? m.accuracy : m.rmse);
    plot.score_name =
        (scoring.loo ? std::string("leave-one-out ")
                     : std::string("mean ") + std::to_string(scoring.folds.count) + "-fold ") +
        (signs ? "accuracy" : "RMSE");
    // Only the last part of the path goes into the title; a path without a slash is used whole.
    const std::size_t slash = line.paths[0].rfind('/');
    const std::string data_name =
        slash == std::string::npos ? line.paths[0] : line.paths[0].substr(slash + 1);
    plot.title = settings.trainer + " on " + data_name + ": " + plot.score_name + " (" +
                 (scoring.loo ? std::string("exact") : scoring.folds.description) + ")" +
                 (has_best ? "; circle: the best pair" : "");
    plot.best = best;
    plot.has_best = has_best;
    // Sends the table out before the drawing starts, so it can be read while gnuplot works and is
    // there even if the plot fails.
    std::fflush(stdout);
    // A failed drawing changes the exit status although the table has already been printed.
    if (!draw_grid_plot(plot, plot_temporary, *line.plot, error)) return input_error(error);
    std::printf("plot written to %s\n", line.plot->c_str());
  }
  return std::fflush(stdout) == 0 ? 0 : input_error("cannot write to stdout");
}

}  // namespace kt::cli
