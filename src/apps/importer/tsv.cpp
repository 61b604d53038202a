// The importer's tab-separated table format: `NULL`, `encode_cell`, `decode_cell`, `dump` and
// `load`. Pure conversions on the host's strings, done on their code points in the width the
// interpreter stores them in (src/core/tsv), so every character, lone surrogates included, comes
// back as it went in.
//
// `load` is the one that meets big tables (an accounting export can have millions of cells): it
// scans the text in place and builds each cell's string straight from the text, and values that
// repeat down a column share one string object.
#include <glue/glue.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/tsv/tsv.hpp"

#include <glue/module.hpp>

namespace {

using namespace pybind11::literals;
namespace tsv = core::tsv;

glue::Lazy null_marker;  // the module's NULL, made when it loads

// An owned reference, for the loops that build thousands of objects through the C API.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* o) : p_(o) {
        if (!o) throw py::error_already_set();
    }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    Ref(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }
    PyObject* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

void check(int status) {
    if (status < 0) throw py::error_already_set();
}

template <class C>
constexpr int kind_of() {
    return sizeof(C) == 1 ? PyUnicode_1BYTE_KIND : sizeof(C) == 2 ? PyUnicode_2BYTE_KIND : PyUnicode_4BYTE_KIND;
}

// Calls f(units, length) with the characters of a str in the width they are stored in.
template <class F>
decltype(auto) with_units(PyObject* s, F&& f) {
    if (PyUnicode_READY(s) < 0) throw py::error_already_set();
    const void* data = PyUnicode_DATA(s);
    auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(s));
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND: return f(static_cast<const Py_UCS1*>(data), n);
        case PyUnicode_2BYTE_KIND: return f(static_cast<const Py_UCS2*>(data), n);
        default: return f(static_cast<const Py_UCS4*>(data), n);
    }
}

[[noreturn]] void not_text(const char* fn, py::handle got) {
    PyErr_Format(PyExc_TypeError, "%s() argument must be str, not %.200s", fn, Py_TYPE(got.ptr())->tp_name);
    throw py::error_already_set();
}

// A new str of the n characters at p. `ascii` promises they are all below 128: the string is
// then made directly, without a search for its largest character.
template <class C>
PyObject* new_str(const C* p, std::size_t n, bool ascii) {
    if (ascii && n > 1) {
        PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
        if (!s) throw py::error_already_set();
        std::memcpy(PyUnicode_DATA(s), p, n);
        return s;
    }
    PyObject* s = PyUnicode_FromKindAndData(kind_of<C>(), p, static_cast<Py_ssize_t>(n));
    if (!s) throw py::error_already_set();
    return s;
}

// ---------------------------------------------------------------------------------------------
// Cells

// The encoding of a str: a new reference, the string itself when nothing needs escaping. The
// escapes write only ASCII characters, so the result keeps the input's storage width.
PyObject* encode_str(PyObject* s) {
    return with_units(s, [&](const auto* p, std::size_t n) -> PyObject* {
        using C = std::remove_cv_t<std::remove_pointer_t<decltype(p)>>;
        std::size_t size = tsv::encoded_size(p, n);
        if (size == n && PyUnicode_CheckExact(s)) return Py_NewRef(s);
        PyObject* out = PyUnicode_New(static_cast<Py_ssize_t>(size), PyUnicode_MAX_CHAR_VALUE(s));
        if (!out) throw py::error_already_set();
        tsv::encode(p, n, static_cast<C*>(PyUnicode_DATA(out)));
        return out;
    });
}

// None is the null marker; a str is itself; anything else its str() form.
PyObject* encode_value(PyObject* v) {
    if (v == Py_None) return Py_NewRef(null_marker.handle().ptr());
    if (PyUnicode_Check(v)) return encode_str(v);
    Ref text(PyObject_Str(v));
    return encode_str(text.get());
}

py::object encode_cell(py::handle value) { return py::reinterpret_steal<py::object>(encode_value(value.ptr())); }

py::object decode_cell(py::handle cell) {
    PyObject* s = cell.ptr();
    if (!PyUnicode_Check(s)) not_text("decode_cell", cell);
    return with_units(s, [&](const auto* p, std::size_t n) -> py::object {
        using C = std::remove_cv_t<std::remove_pointer_t<decltype(p)>>;
        if (tsv::is_null(p, n)) return py::none();
        if (PyUnicode_CheckExact(s) && std::find(p, p + n, C(tsv::kBackslash)) == p + n)
            return py::reinterpret_borrow<py::object>(s);
        std::vector<C> out(n);
        auto size = static_cast<std::size_t>(tsv::decode(p, n, out.data()) - out.data());
        return py::reinterpret_steal<py::object>(new_str(out.data(), size, false));
    });
}

// ---------------------------------------------------------------------------------------------
// Whole tables

py::str dump(py::handle header, py::handle rows) {
    Ref names(PySequence_List(header.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
        PyObject* name = PyList_GET_ITEM(names.get(), i);
        // A name holding TAB or LF would shift every column (or start a row) when read back.
        if (PyUnicode_Check(name) && (PyUnicode_FindChar(name, '\t', 0, PY_SSIZE_T_MAX, 1) >= 0 ||
                                      PyUnicode_FindChar(name, '\n', 0, PY_SSIZE_T_MAX, 1) >= 0))
            throw py::value_error("a column name cannot hold a tab or a line feed");
    }
    Ref tab(PyUnicode_FromOrdinal('\t')), lf(PyUnicode_FromOrdinal('\n'));
    Ref lines(PyList_New(0));
    Ref head(PyUnicode_Join(tab.get(), names.get()));  // the interpreter's own error for a name that is no str
    check(PyList_Append(lines.get(), head.get()));
    Ref row_iter(PyObject_GetIter(rows.ptr()));
    while (PyObject* r = PyIter_Next(row_iter.get())) {
        Ref row(r);
        Ref cells(PyList_New(0));
        Ref cell_iter(PyObject_GetIter(row.get()));
        while (PyObject* v = PyIter_Next(cell_iter.get())) {
            Ref value(v);
            Ref cell(encode_value(value.get()));
            check(PyList_Append(cells.get(), cell.get()));
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        Ref line(PyUnicode_Join(tab.get(), cells.get()));
        check(PyList_Append(lines.get(), line.get()));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    Ref end(PyUnicode_New(0, 0));
    check(PyList_Append(lines.get(), end.get()));  // the LF after the last line
    return py::reinterpret_steal<py::str>(PyUnicode_Join(lf.get(), lines.get()));
}

// Values that repeat down a column (a router's address, a port name, a termination cause) share
// one string object. The table is small on purpose: a look-up has to stay cheaper than making
// the string, which a table too big for the processor's caches is not. A column whose values do
// not repeat within it stops using it after a trial.
template <class C>
class Repeats {
public:
    Repeats() = default;
    Repeats(Repeats&& o) noexcept
        : slots_(std::move(o.slots_)), last_(std::exchange(o.last_, nullptr)), last_at_(o.last_at_),
          last_size_(o.last_size_), lookups_(o.lookups_), hits_(o.hits_), off_(o.off_) {}
    Repeats(const Repeats&) = delete;
    ~Repeats() { drop(); }

    PyObject* get(const C* p, std::size_t n, bool ascii) {
        if (off_ || n < 2) return new_str(p, n, ascii);  // "" and one character are shared already
        // The value of the row before, still in the processor's cache, is the commonest repeat.
        if (last_ && last_size_ == n && std::memcmp(last_at_, p, n * sizeof(C)) == 0) {
            ++lookups_;
            ++hits_;
            return Py_NewRef(last_);
        }
        PyObject* found = find(p, n, ascii);
        last_ = found;  // borrowed: the table holds it
        last_at_ = p;
        last_size_ = n;
        return found;
    }

private:
    PyObject* find(const C* p, std::size_t n, bool ascii) {
        if (slots_.empty()) slots_.resize(kSlots);
        std::uint64_t h = hash(p, n);
        Slot& s = slots_[h & (kSlots - 1)];
        auto tag = static_cast<std::uint32_t>(h >> 32);
        ++lookups_;
        if (s.obj && s.tag == tag && s.size == n && PyUnicode_KIND(s.obj) == kind_of<C>() &&
            std::memcmp(PyUnicode_DATA(s.obj), p, n * sizeof(C)) == 0) {
            ++hits_;
            return Py_NewRef(s.obj);
        }
        PyObject* made = new_str(p, n, ascii);
        Py_XDECREF(s.obj);
        s = {tag, static_cast<std::uint32_t>(n), Py_NewRef(made)};
        if (lookups_ >= kTrial) {
            if (hits_ * 4 < lookups_) {
                drop();
                off_ = true;
            }
            lookups_ = hits_ = 0;
        }
        return made;
    }

    static constexpr std::size_t kSlots = 256, kTrial = 2048;
    struct Slot {
        std::uint32_t tag;
        std::uint32_t size;
        PyObject* obj;
    };
    static std::uint64_t hash(const C* p, std::size_t n) {
        const auto* b = reinterpret_cast<const unsigned char*>(p);
        std::size_t bytes = n * sizeof(C);
        std::uint64_t first = 0, last = 0;
        if (bytes >= 8) {
            std::memcpy(&first, b, 8);
            std::memcpy(&last, b + bytes - 8, 8);
        } else {
            std::memcpy(&first, b, bytes);
        }
        std::uint64_t h = first ^ ((last << 29) | (last >> 35)) ^ (bytes * 0x9E3779B97F4A7C15ULL);
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 33;
        h *= 0xc4ceb9fe1a85ec53ULL;
        return h ^ (h >> 33);
    }
    void drop() {
        for (Slot& s : slots_) Py_XDECREF(s.obj);
        slots_.clear();
        slots_.shrink_to_fit();
        last_ = nullptr;
    }
    std::vector<Slot> slots_;
    PyObject* last_ = nullptr;
    const C* last_at_ = nullptr;
    std::size_t last_size_ = 0;
    std::size_t lookups_ = 0, hits_ = 0;
    bool off_ = false;
};

// The header (names as written) and the rows (dicts by name, None for a missing cell, integer
// keys for cells past the header) of the text stored at p.
template <class C>
py::tuple load_units(const C* p, std::size_t n, bool ascii) {
    Ref header(PyList_New(0));
    Ref rows(PyList_New(0));
    std::vector<PyObject*> keys;  // borrowed from `header`
    std::vector<Repeats<C>> repeats;
    std::vector<C> decoded;
    Ref row;
    std::size_t column = 0;
    bool in_header = true;

    auto value = [&](const tsv::RawCell<C>& c) -> PyObject* {
        if (c.escaped) {
            if (tsv::is_null(c.data, c.size)) return Py_NewRef(Py_None);
            decoded.resize(c.size);
            C* end = tsv::decode(c.data, c.size, decoded.data());
            return new_str(decoded.data(), static_cast<std::size_t>(end - decoded.data()), ascii);
        }
        if (column < repeats.size()) return repeats[column].get(c.data, c.size, ascii);
        return new_str(c.data, c.size, ascii);
    };
    tsv::scan(
        p, n,
        [&](const tsv::RawCell<C>& c) {
            if (in_header) {
                Ref name(new_str(c.data, c.size, ascii));
                check(PyList_Append(header.get(), name.get()));
                return;
            }
            if (!row) row = Ref(_PyDict_NewPresized(static_cast<Py_ssize_t>(keys.size())));
            Ref cell(value(c));
            if (column < keys.size()) {
                // A repeated name keeps its first place and takes the later column's value.
                check(PyDict_SetItem(row.get(), keys[column], cell.get()));
            } else {
                Ref position(PyLong_FromSize_t(column));
                check(PyDict_SetItem(row.get(), position.get(), cell.get()));
            }
            ++column;
        },
        [&] {
            if (in_header) {
                in_header = false;
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(header.get()); ++i)
                    keys.push_back(PyList_GET_ITEM(header.get(), i));
                repeats.resize(keys.size());
                return;
            }
            for (; column < keys.size(); ++column) check(PyDict_SetItem(row.get(), keys[column], Py_None));
            check(PyList_Append(rows.get(), row.get()));
            row = Ref();
            column = 0;
        });
    return py::reinterpret_steal<py::tuple>(PyTuple_Pack(2, header.get(), rows.get()));
}

py::tuple load(py::handle text) {
    PyObject* s = text.ptr();
    if (!PyUnicode_Check(s)) not_text("load", text);
    bool ascii = PyUnicode_IS_ASCII(s);
    return with_units(s, [&](const auto* p, std::size_t n) { return load_units(p, n, ascii); });
}

}  // namespace

GLUE_MODULE(m) {
    m.attr("NULL") = py::str("\\N");
    null_marker.set(m.attr("NULL"));
    m.def("encode_cell", &encode_cell, "value"_a);
    m.def("decode_cell", &decode_cell, "cell"_a);
    m.def("dump", &dump, "header"_a, "rows"_a);
    m.def("load", &load, "text"_a);
}
