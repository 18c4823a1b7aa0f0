/*
 * Exposes to Python the checks of CIF text for conformance, the parse diagnostics, the rule
 * catalogue, the checking of a file (inflated first when it is gzip) and a list of token
 * positions. Each entry binds its arguments, turns the source into a byte view and does its work
 * inside guarded; the checks themselves run with the interpreter lock released. Non-ASCII names
 * need Python's unicodedata, so report_list runs the check without the lock, folds with the lock
 * the texts that run asked for, and checks again until none is missing. Results are built as lists
 * of dicts or tuples with the lock held.
 */
#include "python/conformance_entry.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "collect/raw_builder.hpp"
#include "conformance/conformance.hpp"
#include "conformance/syntax.hpp"
#include "python/arguments.hpp"
#include "python/gil.hpp"
#include "python/guarded.hpp"
#include "python/gzip_file.hpp"
#include "python/py_strings.hpp"
#include "python/pyref.hpp"
#include "text/grammar.hpp"
#include "text/lexer.hpp"
#include "text/text_file.hpp"
#include "text/utf8.hpp"

namespace tessrin {

namespace {

using conformance::Finding;
using conformance::Report;

/// The comparison form of a non-ASCII name or key, computed by Python's unicodedata: names
/// compare by canonical caseless matching (NFD, case fold, NFC), table keys by NFC. False with
/// a Python error set.
bool fold_with_python(PyObject* unicodedata, std::string_view text, bool key, std::string& out) {
  // Invalid UTF-8 in the text is decoded with "replace", so bad bytes become U+FFFD instead of
  // making the call fail.
  PyRef s = PyRef::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  // Each step runs only when the step before produced an object, so the first failure leaves s
  // null with its error set and the rest is skipped. Names take NFD, then case folding, then NFC;
  // keys go straight to NFC. For example, the name "É" becomes E plus a combining acute under NFD,
  // is lowercased by casefold, and is recomposed to "é" by NFC.
  if (s && !key) {
    PyRef nfd = PyRef::steal(PyObject_CallMethod(unicodedata, "normalize", "sO", "NFD", s.get()));
    s = nfd ? PyRef::steal(PyObject_CallMethod(nfd.get(), "casefold", nullptr)) : PyRef();
  }
  if (s) s = PyRef::steal(PyObject_CallMethod(unicodedata, "normalize", "sO", "NFC", s.get()));
  Py_ssize_t size = 0;
  // The UTF-8 buffer belongs to s, so it is copied into out while s is still alive.
  const char* data = s ? PyUnicode_AsUTF8AndSize(s.get(), &size) : nullptr;
  if (data == nullptr) return false;
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

/// The folds of the non-ASCII CIF 2.0 names and keys of one check. The check runs without the
/// interpreter lock, so it cannot call Python: it takes the folds known so far and notes the
/// texts it lacks; with the lock held again those are folded and the check is run once more.
/// Most files have no such name and are checked once.
class CollectedFolds {
 public:
  // The returned function captures this, so the CollectedFolds must outlive every check that uses
  // the folder; report_list declares it before the options that hold the folder.
  conformance::NameFolder folder() {
    return [this](std::string_view text, bool key, std::string& out) {
      // Lookups use the tagged id, so the same text asked for once as a name and once as a key
      // makes two entries with different folds.
      std::string id = entry(text, key);
      if (const auto it = folded_.find(id); it != folded_.end()) {
        out.assign(it->second);
        return;
      }
      out.assign(text);  // a stand-in: this run's report is not kept
      missing_.insert(std::move(id));
    };
  }

  // True after a run that found every fold it asked for, and also before any run at all.
  bool complete() const noexcept { return missing_.empty(); }

  /// Folds every text the last run lacked. Needs the interpreter lock.
  bool fold_missing(PyObject* unicodedata) {
    for (const std::string& id : missing_) {
      std::string out;
      // The tag character is stripped to recover the text, and 'k' selects key folding; for
      // example, id "nÉ" folds "É" as a name. On failure the loop stops with a Python error set,
      // and the folds made so far stay in folded_.
      if (!fold_with_python(unicodedata, std::string_view(id).substr(1), id[0] == 'k', out)) {
        return false;
      }
      folded_.emplace(id, std::move(out));
    }
    missing_.clear();
    return true;
  }

 private:
  // Prefixes 'k' for a key or 'n' for a name; for example, key "abc" becomes "kabc".
  static std::string entry(std::string_view text, bool key) {
    std::string id(1, key ? 'k' : 'n');
    id.append(text);
    return id;
  }

  // folded_ grows across all runs of one report; missing_ holds only the latest run's misses,
  // because fold_missing empties it.
  std::unordered_map<std::string, std::string> folded_;
  std::unordered_set<std::string> missing_;
};

// Decodes with "replace", so text that is not UTF-8 still yields a str.
PyObject* text_object(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* finding_dict(const Finding& f) {
  // The rule's id and severity come from the rule table; the finding itself supplies the message,
  // position and context.
  const conformance::RuleInfo& info = conformance::rule_info(f.rule);
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  // All six values are created before any is inserted; a null among them is caught in the loop
  // below, which returns null with that call's error set.
  const std::array<std::pair<const char*, PyRef>, 6> items = {{
      {"rule", PyRef::steal(text_object(info.id))},
      {"severity", PyRef::steal(PyUnicode_FromString(
                       info.severity == conformance::Severity::Error ? "error" : "warning"))},
      {"message", PyRef::steal(text_object(f.message))},
      {"line", PyRef::steal(PyLong_FromUnsignedLong(f.line))},
      {"column", PyRef::steal(PyLong_FromUnsignedLong(f.column))},
      {"context", PyRef::steal(text_object(f.context))},
  }};
  for (const auto& [key, value] : items) {
    if (!value || PyDict_SetItemString(dict.get(), key, value.get()) != 0) return nullptr;
  }
  return dict.release();
}

PyObject* report_list(const ModuleState& state, std::string_view bytes, std::size_t cap) {
  // The import happens with the lock held, before the loop, because the fold step inside the loop
  // needs it.
  PyRef unicodedata = PyRef::steal(PyImport_ImportModule("unicodedata"));
  if (!unicodedata) return nullptr;
  CollectedFolds folds;
  conformance::Options options;
  options.max_findings = cap;
  options.fold = folds.folder();
  Report report;
  // Each run checks the whole input again with the folds gathered so far. For example, a file
  // whose only non-ASCII name is "É" runs once, misses that name, folds it, and runs a second
  // time; the second run's report is the one kept.
  for (;;) {
    {
      WithoutGil unlocked;
      report = conformance::check_conformance(bytes, options);
    }
    // A run with the folds complete asks for no more; each run before it adds texts, so
    // this ends (after two runs, in practice).
    if (folds.complete()) break;
    if (!folds.fold_missing(unicodedata.get())) return nullptr;
  }
  // The list is preallocated to the number of findings and filled by PyList_SET_ITEM, which takes
  // over each dict's reference; the finished list goes to findings_list, and its result is
  // returned.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(report.findings.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < report.findings.size(); ++i) {
    PyObject* item = finding_dict(report.findings[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return findings_list(state, list.get());
}

}  // namespace

PyObject* py_conformance(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                         PyObject* kwnames) {
  const ModuleState& state = module_state(module);
  static constexpr std::array<const char*, 2> kNames = {"source", "max_errors"};
  std::array<PyObject*, 2> bound{};
  std::size_t cap = 0;
  // source is required; max_errors_argument fills cap from the optional second argument.
  if (!bind_fastcall("conformance", kNames, 1, args, PyVectorcall_NARGS(nargsf), kwnames, bound) ||
      !max_errors_argument("conformance", bound[1], cap)) {
    return nullptr;
  }
  PyObject* source = bound[0];
  // A str is checked as its UTF-8 encoding; the buffer returned belongs to source, which the
  // caller keeps alive for the whole call.
  if (PyUnicode_Check(source)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(source, &size);
    if (data != nullptr) {
      return guarded([&] {
        return report_list(state, {data, static_cast<std::size_t>(size)}, cap);
      });
    }
    // Lone surrogates (text decoded with surrogateescape, say): checked as the bytes they
    // stand for, which are not UTF-8 and so are findings themselves.
    PyErr_Clear();
    PyRef bytes = PyRef::steal(PyUnicode_AsEncodedString(source, "utf-8", "surrogateescape"));
    if (!bytes) {
      PyErr_Clear();
      bytes = PyRef::steal(PyUnicode_AsEncodedString(source, "utf-8", "surrogatepass"));
    }
    if (!bytes) return nullptr;
    return guarded([&] {
      return report_list(
          state,
          {PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get()))},
          cap);
    });
  }
  // Any other source must export a simple contiguous buffer, as bytes, bytearray or memoryview do.
  Py_buffer view;
  if (PyObject_GetBuffer(source, &view, PyBUF_SIMPLE) != 0) {
    PyErr_Clear();
    // The buffer protocol's own error is replaced by one that names the function and the accepted
    // types.
    PyErr_Format(PyExc_TypeError,
                 "conformance() argument 'source' must be str or bytes-like, not %.200s",
                 Py_TYPE(source)->tp_name);
    return nullptr;
  }
  PyObject* result = guarded([&] {
    return report_list(
        state, {static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len)}, cap);
  });
  // The view is released only after guarded returns, whether it produced a list or null, so the
  // data stays valid for the whole check.
  PyBuffer_Release(&view);
  return result;
}

PyObject* py_diagnostics(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                         PyObject* kwnames) {
  static constexpr std::array<const char*, 3> kNames = {"source", "mode", "max_errors"};
  std::array<PyObject*, 3> bound{};
  std::size_t cap = 0;
  bool strict = false;
  // mode goes through strict_argument and chooses between the strict and the lenient parse.
  if (!bind_fastcall("diagnostics", kNames, 1, args, PyVectorcall_NARGS(nargsf), kwnames, bound) ||
      !strict_argument("diagnostics", bound[1], strict) ||
      !max_errors_argument("diagnostics", bound[2], cap)) {
    return nullptr;
  }
  std::string_view source;
  // The view stays valid through the unlocked parse because the caller holds source for the whole
  // call.
  if (!text_argument("diagnostics", "source", bound[0], source)) return nullptr;
  return guarded([&] {
    ParsedCif parse;
    {
      WithoutGil unlocked;
      // Only the parse's errors are used, and they are converted to Python objects after the lock
      // is taken back.
      parse = collect_raw(source, strict, cap);
    }
    return diagnostics_to_list(module_state(module), parse.errors);
  });
}

PyObject* py_conformance_rules(PyObject*, PyObject*) {
  PyRef rules = PyRef::steal(PyDict_New());
  if (!rules) return nullptr;
  // Walks the rule enumeration from 0 to kLastRule inclusive, so the rules must be numbered
  // without gaps from 0; because the test comes after the insert, kLastRule is the last rule
  // added. Two rules with the same id leave one entry, holding the later severity.
  for (std::size_t i = 0;; ++i) {
    const auto rule = static_cast<conformance::Rule>(i);
    const conformance::RuleInfo& info = conformance::rule_info(rule);
    PyRef severity = PyRef::steal(
        PyUnicode_FromString(info.severity == conformance::Severity::Error ? "error" : "warning"));
    PyRef id = PyRef::steal(text_object(info.id));
    if (!severity || !id || PyDict_SetItem(rules.get(), id.get(), severity.get()) != 0) {
      return nullptr;
    }
    if (rule == conformance::kLastRule) break;
  }
  return rules.release();
}

PyObject* py_conformance_file(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                              PyObject* kwnames) {
  static constexpr std::array<const char*, 2> kNames = {"path", "max_errors"};
  std::array<PyObject*, 2> bound{};
  std::size_t cap = 0;
  if (!bind_fastcall("conformance_file", kNames, 1, args, PyVectorcall_NARGS(nargsf), kwnames,
                     bound) ||
      !max_errors_argument("conformance_file", bound[1], cap)) {
    return nullptr;
  }
  PyObject* converted = nullptr;
  // PyUnicode_FSConverter accepts str, bytes or a path-like object and returns a new bytes object
  // in the file system encoding; encoded owns it for the rest of the call.
  if (!PyUnicode_FSConverter(bound[0], &converted)) return nullptr;
  PyRef encoded = PyRef::steal(converted);
  const char* name = PyBytes_AS_STRING(encoded.get());
  return guarded([&]() -> PyObject* {
    FileText bytes;
    const TextFileStatus status = read_text_file(name, bytes);
    // Only a system error stops the check. The error number is put back into errno so that the
    // OSError carries it together with the path object exactly as given.
    if (status.kind == TextFileStatus::Kind::SystemError) {
      errno = status.error_number;
      return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, bound[0]);
    }
    // gzip input is recognized by its content, not by its file name; the raw bytes are dropped
    // before inflating, because only the inflated text is checked.
    if (is_gzip(text_of(bytes))) {
      bytes = FileText();
      PyRef buffer;
      PyRef report;
      {
        Utf8Buffer inflated;
        // inflate_file reads the file again by its path; when it fails, its error is already set.
        if (!inflate_file(bound[0], inflated, buffer)) return nullptr;
        report = PyRef::steal(report_list(module_state(module), inflated.text(), cap));
      }  // the buffer is no longer viewed: it may serve the next file
      // Null comes back if either the report failed or the buffer could not be given back; both
      // set their own error.
      if (!report || !give_back_buffer(std::move(buffer))) return nullptr;
      return report.release();
    }
    // Not UTF-8 is no reason to refuse: the checker reports where.
    return report_list(module_state(module), text_of(bytes), cap);
  });
}

namespace {

/// The lexer's tokens as conformance::TokenMark: where each token's delimiter starts.
std::vector<conformance::TokenMark> lexer_tokens(std::string_view text, bool cif2) {
  // One mark is added per token, in lexing order.
  std::vector<conformance::TokenMark> marks;
  // cif2 selects whether the lexer reads CIF 2.0 or CIF 1.1.
  Lexer lexer(text, cif2 ? CifVersion::Cif20 : CifVersion::Cif11, 0, is_ascii(text));
  Token token;
  while (lexer.next(token)) {
    // token.text points into text, so the difference between the two pointers is the token's byte
    // offset.
    auto offset = static_cast<std::size_t>(token.text.data() - text.data());
    // The kinds are 't' for a tag, 'r' for a reserved word, 'q' for a quoted string, '3' for a
    // triple-quoted string, ';' for a multi-line string, 'p' for punctuation, and 'b' for any
    // other token.
    char kind = 'b';
    if (token.kind == TokenKind::Tag) {
      kind = 't';
    } else if (token.kind == TokenKind::Reserved) {
      kind = 'r';
    } else if (token.value_type == kSingleQuoted || token.value_type == kDoubleQuoted) {
      // A quoted token's text excludes its delimiter, so the offset moves back onto the quote; for
      // example, 'abc' at offset 10 has its text at 11 and gives the mark (10, 'q').
      kind = 'q';
      offset -= 1;
    } else if (token.value_type == kTripleSingleQuoted || token.value_type == kTripleDoubleQuoted ||
               (!token.errors.empty() && offset >= 3 && token.value_type == kString &&
                token.errors[0].message == "triple-quoted strings are not valid in CIF 1.x")) {
      // In CIF 1.1 the lexer reads a triple-quoted string as a plain string carrying that exact
      // error message, so the branch depends on the lexer's wording; the check offset >= 3 keeps
      // the subtraction from wrapping.
      kind = '3';
      offset -= 3;
    } else if (token.value_type == kMultilineString) {
      kind = ';';
      // A multi-line string's text starts after its opening semicolon, so the mark moves back one
      // byte onto the semicolon.
      offset -= 1;
    } else if (token.punctuation) {
      kind = 'p';
    }
    marks.push_back(conformance::TokenMark{offset, kind});
  }
  return marks;
}

}  // namespace

// Takes bytes and two truth values, cif2 and strict, and returns a list of (offset, kind) tuples.
PyObject* py_tokens(PyObject*, PyObject* args) {
  PyObject* source = nullptr;
  int cif2 = 0;
  int strict = 0;
  // "O!" requires a bytes object; "p" reads any object's truth value, so 1 counts as true and ""
  // as false.
  if (!PyArg_ParseTuple(args, "O!pp:_tokens", &PyBytes_Type, &source, &cif2, &strict)) {
    return nullptr;
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(source, &data, &size) != 0) return nullptr;
  return guarded([&]() -> PyObject* {
    const std::string_view text(data, static_cast<std::size_t>(size));
    // Only the strict path starts at content_start; the lexer path reads the text from offset 0.
    const std::size_t start = grammar::content_start(text);
    const std::vector<conformance::TokenMark> marks =
        strict ? conformance::syntax_tokens(text, start, cif2 != 0) : lexer_tokens(text, cif2 != 0);
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(marks.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < marks.size(); ++i) {
      // The "C" format turns the kind into a one-character str, so the mark at offset 10 with kind
      // 'q' becomes the tuple (10, 'q').
      PyObject* item = Py_BuildValue("(nC)", static_cast<Py_ssize_t>(marks[i].offset),
                                     static_cast<int>(marks[i].kind));
      if (item == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  });
}

}  // namespace tessrin
