// What a saved change looks like in the audit trail: change rows [label, old, new] with the
// values of secret fields masked, the one-line summary of a change, and the cells of an audit
// CSV row with the spreadsheet formula guard (at the start of a cell, and after each semicolon
// or line break inside it, where a spreadsheet whose list separator is ";" starts a cell).
//
// Everything here is pure: the functions read their arguments and this module's constants and
// nothing else. Values keep the host's semantics: equality is Python's `==`, truth is Python's,
// text forms are `str()`, and case changes go through Python's own `str` methods. Calls between
// the functions go through the module's attributes, so a patched `is_secret` or `csv_cell` is
// the one used.
#include <glue/glue.hpp>

#include "core/audit/audit.hpp"

#include <string>
#include <vector>

#include <glue/module.hpp>

namespace {
using namespace pybind11::literals;
using glue::from_utf8;
using glue::unpack;
using glue::str_utf8;
using glue::utf8;

glue::Late SECRET_WORDS{":SECRET_WORDS"};
glue::Late CHANGED{":CHANGED"};
glue::Late own_is_secret{":is_secret"};
glue::Late own_csv_cell{":csv_cell"};

// ---------------------------------------------------------------------------------------------
// Small Python-semantics helpers

py::list row_of(py::handle label, py::handle old, py::handle now) {
    py::list row(3);
    row[0] = label;
    row[1] = old;
    row[2] = now;
    return row;
}

// ---------------------------------------------------------------------------------------------
// Change rows

bool is_secret(py::object name) {
    py::object lowered = name.attr("lower")();
    for (py::handle word : SECRET_WORDS.get()) {
        int found = PySequence_Contains(lowered.ptr(), word.ptr());
        if (found < 0) throw py::error_already_set();
        if (found) return true;
    }
    return false;
}

py::list diff(py::object before, py::object after, py::object labels) {
    py::list rows;
    py::object items = before.attr("items")();
    for (py::handle item : items) {
        std::vector<py::object> pair = unpack(item, 2);
        py::object name = pair[0], old = pair[1];
        // A field that `after` does not hold counts as unchanged.
        py::object now = after.attr("get")(name, old);
        if (glue::eq(now, old)) continue;
        // The made-up label is built first: field names must be texts even when labels has one.
        py::object made = name.attr("replace")("_", " ").attr("capitalize")();
        py::object label = labels.attr("get")(name, made);
        if (glue::truthy(own_is_secret(name)))
            rows.append(row_of(label, py::str(""), CHANGED.get()));
        else
            rows.append(row_of(label, old, now));
    }
    return rows;
}

// The text with its first character in lower case ("IPv6 pool" -> "iPv6 pool").
py::str lower_first(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_Format(PyExc_TypeError, "a change row's label must be text, not %s", Py_TYPE(text.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::str s = py::reinterpret_borrow<py::str>(text);
    py::object head = s[py::slice(0, 1, 1)];
    py::object tail = s[py::slice(1, PyUnicode_GET_LENGTH(text.ptr()), 1)];
    return head.attr("lower")() + tail;
}

// The verb that a row's new status selects; the stored lower-case statuses select none.
struct StatusVerb {
    const char* status;
    const char* verb;
};
constexpr StatusVerb kStatusVerbs[] = {
    {"Suspended", "Suspended"},
    {"Active", "Reactivated"},
    {"Cancelled", "Cancelled"},
};

const char* status_verb(py::handle now) {
    // Only a text can be one of the keys; anything else (a list included) selects no verb.
    if (!PyUnicode_Check(now.ptr())) return nullptr;
    for (const StatusVerb& sv : kStatusVerbs)
        if (glue::eq(now, py::str(sv.status))) return sv.verb;
    return nullptr;
}

py::str labels_text(const std::vector<py::object>& labels) {
    py::list written;
    for (const py::object& label : labels) written.append(lower_first(label));
    return py::str(", ").attr("join")(written);
}

py::str summary(py::object kind, py::object name, py::object changes, py::object created, py::object deleted) {
    if (glue::truthy(created)) return glue::pct("Added %s %s", kind, name);
    if (glue::truthy(deleted)) return glue::pct("Removed %s %s", kind, name);

    py::list rows(changes);
    py::str status("Status");
    const char* verb = nullptr;
    for (py::handle row : rows) {
        std::vector<py::object> item = unpack(row, 3);
        if (glue::eq(item[0], status) && glue::ne(item[1], item[2])) {
            verb = status_verb(item[2]);
            if (verb) break;
        }
    }
    if (verb) {
        std::vector<py::object> others;
        for (py::handle row : rows) {
            py::object label = row[py::int_(0)];
            if (glue::ne(label, status)) others.push_back(label);
        }
        py::str text = glue::pct("%s %s %s", verb, kind, name);
        if (!others.empty()) text = py::str(text + py::str(" and changed ") + labels_text(others));
        return text;
    }
    if (py::len(rows) > 0) {
        std::vector<py::object> all;
        for (py::handle row : rows) all.push_back(row[py::int_(0)]);
        return py::str(glue::pct("Changed %s %s: ", kind, name) + labels_text(all));
    }
    return glue::pct("Saved %s %s (nothing changed)", kind, name);
}

// ---------------------------------------------------------------------------------------------
// Audit CSV rows

// Whether the text holds a character at which a spreadsheet may split it (core::audit::guard).
bool holds_split_char(py::handle text) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    for (char c : core::audit::kSplitChars) {
        Py_ssize_t at = PyUnicode_FindChar(text.ptr(), static_cast<unsigned char>(c), 0, length, 1);
        if (at == -2) throw py::error_already_set();
        if (at >= 0) return true;
    }
    return false;
}

py::object csv_cell(py::object value) {
    if (value.is_none()) return py::str("");
    py::object text = PyUnicode_Check(value.ptr()) ? value : py::str(value);
    // Most cells hold no split character: only the first one is looked at, without a copy.
    if (holds_split_char(text)) return from_utf8(core::audit::guard(utf8(text)));
    if (PyUnicode_GET_LENGTH(text.ptr()) > 0) {
        Py_UCS4 first = PyUnicode_ReadChar(text.ptr(), 0);
        if (first == static_cast<Py_UCS4>(-1) && PyErr_Occurred()) throw py::error_already_set();
        if (core::audit::is_guard_char(first)) return py::str("'") + text;
    }
    return text;
}

py::list csv_row(py::object when, py::object who, py::object kind, py::object summary, py::object target,
                 py::object changes, py::object address) {
    std::vector<core::audit::ChangeText> pieces;
    if (glue::truthy(changes)) {
        for (py::handle row : changes) {
            std::vector<py::object> item = unpack(row, 3);
            core::audit::ChangeText piece;
            piece.label = str_utf8(item[0]);
            piece.old_empty = !glue::truthy(item[1]);
            if (!piece.old_empty) piece.old_text = str_utf8(item[1]);
            piece.new_text = str_utf8(item[2]);
            pieces.push_back(std::move(piece));
        }
    }
    py::str detail = from_utf8(core::audit::detail_text(pieces));
    py::object from = glue::truthy(address) ? address : py::str("");

    py::object cell = own_csv_cell.get();
    py::list cells;
    for (py::handle value : {when, who, kind, summary, target, py::object(detail), from}) cells.append(cell(value));
    return cells;
}

}  // namespace

GLUE_MODULE(m) {
    m.doc() = "Change rows, one-line summaries and audit CSV rows for the audit trail.";

    m.attr("SECRET_WORDS") = py::make_tuple("password", "secret", "key", "token");
    m.attr("CHANGED") = py::str("(changed)");
    py::list kinds;
    for (auto [key, label] : {std::pair{"subscriber", "Subscribers"}, {"plan", "Plans"}, {"router", "Routers"},
                              {"staff", "Staff"}, {"settings", "Settings"}, {"security", "Security"},
                              {"session", "Live sessions"}, {"allowance", "Allowances"}, {"alert", "Usage alerts"},
                              {"portal", "Customer portal"}, {"login", "Staff logins"}, {"api", "API keys"}})
        kinds.append(py::make_tuple(key, label));
    m.attr("KINDS") = kinds;
    py::list header;
    for (const char* title : {"When", "Who", "Kind", "What", "Item", "What changed", "From"}) header.append(title);
    m.attr("CSV_HEADER") = header;

    m.def("is_secret", &is_secret, "name"_a,
          "Whether a field is secret: one of SECRET_WORDS occurs in its lower-case name.");
    m.def("diff", &diff, "before"_a, "after"_a, "labels"_a,
          "Change rows [label, old, new] of the fields of `before` whose value in `after` differs; "
          "secret fields give [label, \"\", CHANGED].");
    m.def("summary", &summary, "kind"_a, "name"_a, "changes"_a, "created"_a = false, "deleted"_a = false,
          "The one-line summary of a change for the audit log.");
    m.def("csv_cell", &csv_cell, "value"_a,
          "The text of one audit CSV cell, with an apostrophe in front of a leading = + - @ TAB or CR, "
          "and after a ; CR or LF that is followed by one of them or by a double quote.");
    m.def("csv_row", &csv_row, "when"_a, "who"_a, "kind"_a, "summary"_a, "target"_a, "changes"_a, "address"_a,
          "The seven cells of one audit CSV row, in the order of CSV_HEADER.");
}
