// The request-side rules of the API's subscriber writes: reading a request body as a JSON
// object, which fields a create or a change may send and of which JSON type, the subscriber
// form's data from the current and the wanted values, the 400 body of a refused form, and the
// list of live-session notices. Every refusal is returned as a (None, message) pair, never
// raised.
//
// Bodies are read by the interpreter's JSON reader. The plain objects clients send (strings,
// small integers, true, false and null) are read by src/core directly into the same objects the
// interpreter's reader makes; everything else goes to `json.loads` itself. Two refusals go
// beyond what the reader refuses, because the text would otherwise fail later as an error 500:
// the reader's own ValueError (an integer of more than 4300 digits) and RecursionError (deep
// nesting), and a string holding a lone surrogate (\ud800), which no database can store.
#include <glue/fast.hpp>
#include <glue/glue.hpp>

#include "core/api/writes.hpp"

#include <array>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include <glue/module.hpp>

namespace {
using namespace pybind11::literals;
namespace api = core::api;

glue::Lazy json_loads{"json:loads"};
glue::Lazy sorted{"builtins:sorted"};

// Texts made once at load and kept for the life of the process (never destroyed: see glue.hpp).
struct Texts {
    PyObject* empty;
    PyObject* active;
    PyObject* one;
    PyObject* plan;
    PyObject* request;
    PyObject* all;
    PyObject* keys[9];    // the form data's nine keys in order
    PyObject* known[12];  // those keys and the three statuses
    // The known texts by their length, for a quick lookup.
    PyObject* by_length[13][4];
    int count_by_length[13];
};
Texts T;

PyObject* text(std::string_view s) {
    PyObject* o = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    if (!o) throw py::error_already_set();
    PyUnicode_InternInPlace(&o);
    return o;
}

py::tuple pair(PyObject* a, PyObject* b) {
    PyObject* t = PyTuple_Pack(2, a, b);
    if (!t) throw py::error_already_set();
    return py::reinterpret_steal<py::tuple>(t);
}
py::tuple refused(std::string_view message) { return pair(Py_None, glue::from_utf8(message).ptr()); }
py::tuple accepted(py::handle value) { return pair(value.ptr(), Py_None); }

// A new dict with room for `n` entries (the usual bodies and form data) without growing.
py::object new_dict(Py_ssize_t n) { return glue::steal(_PyDict_NewPresized(n)); }

// A str's text as UTF-8 for comparing with the rules' names: read in place (the interpreter
// keeps a str's UTF-8 once made), or encoded into `store` when it holds a lone surrogate.
std::string_view utf8_of(PyObject* s, std::list<std::string>& store) {
    if (PyUnicode_IS_COMPACT_ASCII(s))
        return {static_cast<const char*>(PyUnicode_DATA(s)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(s))};
    Py_ssize_t size;
    if (const char* data = PyUnicode_AsUTF8AndSize(s, &size)) return {data, static_cast<std::size_t>(size)};
    PyErr_Clear();
    store.push_back(glue::utf8(s));
    return store.back();
}

bool has_lone_surrogate(PyObject* s) {
    if (!PyUnicode_Check(s) || PyUnicode_KIND(s) == PyUnicode_1BYTE_KIND) return false;
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(s); i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// parse

bool names_json(py::handle content_type) {
    if (content_type.is_none()) return false;
    PyObject* ct = content_type.ptr();
    if (PyUnicode_CheckExact(ct) && PyUnicode_IS_COMPACT_ASCII(ct))
        return api::is_json_media_type(
            {static_cast<const char*>(PyUnicode_DATA(ct)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(ct))});
    if (!glue::truthy(content_type)) return false;
    // Any other text: Python's own white space and case rules.
    py::object media = content_type.attr("split")(";", 1)[py::int_(0)].attr("strip")().attr("lower")();
    return glue::eq(media, py::str("application/json"));
}

// A text the reader found as a str: the interned name when it is one of the rules' names or
// statuses (as the interpreter's reader would make an equal str), else a new one.
PyObject* known_or_new(std::string_view t) {
    PyObject* const* candidates = nullptr;
    int n = 0;
    switch (t.size()) {
        case 4: case 5: case 6: case 8: case 9: case 11: case 12:
            candidates = T.by_length[t.size()];
            n = T.count_by_length[t.size()];
            break;
        default: break;
    }
    for (int i = 0; i < n; ++i) {
        PyObject* k = candidates[i];
        if (*static_cast<const char*>(PyUnicode_DATA(k)) == t.front() &&
            std::char_traits<char>::compare(static_cast<const char*>(PyUnicode_DATA(k)), t.data(), t.size()) == 0) {
            Py_INCREF(k);
            return k;
        }
    }
    return PyUnicode_DecodeUTF8(t.data(), static_cast<Py_ssize_t>(t.size()), nullptr);
}

// Builds the body's mapping from the members the core reads.
class ObjectBuilder final : public api::MemberSink {
public:
    ObjectBuilder() : dict_(new_dict(10)) {}
    bool member(std::string_view key, api::Member::Kind kind, std::string_view text, std::int64_t integer) override {
        py::object k = glue::steal(known_or_new(key));
        py::object v;
        switch (kind) {
            case api::Member::Kind::String: v = glue::steal(known_or_new(text)); break;
            case api::Member::Kind::Integer: v = glue::steal(PyLong_FromLongLong(integer)); break;
            case api::Member::Kind::True: v = py::reinterpret_borrow<py::object>(Py_True); break;
            case api::Member::Kind::False: v = py::reinterpret_borrow<py::object>(Py_False); break;
            case api::Member::Kind::Null: v = py::none(); break;
        }
        if (PyDict_SetItem(dict_.ptr(), k.ptr(), v.ptr()) < 0) throw py::error_already_set();
        return true;
    }
    py::object result() { return dict_; }

private:
    py::object dict_;
};

py::tuple read_full(py::handle text) {
    py::object value;
    try {
        value = json_loads(text);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_RecursionError)) return refused(api::kNotJson);
        throw;
    }
    if (!PyDict_Check(value.ptr())) return refused(api::kNotObject);
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(value.ptr(), &pos, &k, &v))
        if (has_lone_surrogate(k) || has_lone_surrogate(v)) return refused(api::kNotJson);
    return accepted(value);
}

py::object parse(py::handle raw, py::handle content_type) {
    if (!names_json(content_type)) return refused(api::kNotJsonMedia);
    if (!PyBytes_Check(raw.ptr())) return read_full(raw);
    char* data;
    Py_ssize_t size;
    if (PyBytes_AsStringAndSize(raw.ptr(), &data, &size) < 0) throw py::error_already_set();
    ObjectBuilder body;
    if (api::read_flat_object({data, static_cast<std::size_t>(size)}, body)) return accepted(body.result());
    PyObject* decoded = PyUnicode_DecodeUTF8(data, size, "strict");
    if (!decoded) {
        if (PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
            PyErr_Clear();
            return refused(api::kNotJson);
        }
        throw py::error_already_set();
    }
    return read_full(glue::steal(decoded));
}

// ---------------------------------------------------------------------------------------------
// changes, password

py::object changes(py::handle body, py::handle creating) {
    bool create = glue::truthy(creating);
    py::object mapping = PyDict_Check(body.ptr()) ? py::reinterpret_borrow<py::object>(body) : py::object(py::dict(py::reinterpret_borrow<py::object>(body)));
    std::list<std::string> store;
    // The usual bodies fit in place; a larger one gets room on the heap.
    std::size_t size = static_cast<std::size_t>(PyDict_GET_SIZE(mapping.ptr()));
    std::array<api::Field, 16> local;
    std::vector<api::Field> heap(size > local.size() ? size : 0);
    api::Field* fields = size > local.size() ? heap.data() : local.data();
    std::size_t count = 0;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(mapping.ptr(), &pos, &k, &v)) {
        if (!PyUnicode_Check(k)) throw py::type_error("field names must be text, not " + glue::str(py::type::of(k).attr("__name__")));
        api::Field& f = fields[count++];
        f.name = utf8_of(k, store);
        f.text = PyUnicode_Check(v);
        f.whole_number = PyLong_Check(v) && !PyBool_Check(v);
        api::Name id = api::name_of(f.name);
        f.truthy = (id == api::Name::username || id == api::Name::plan) && glue::truthy(v);
        f.value = f.text && id == api::Name::status ? utf8_of(v, store) : std::string_view();
    }
    if (auto why = api::refusal({fields, count}, create)) return refused(*why);
    return accepted(glue::steal(PyDict_Copy(mapping.ptr())));
}

py::object password(py::handle body) {
    py::handle name(T.keys[8]);
    int named = PySequence_Contains(body.ptr(), name.ptr());
    if (named < 0) throw py::error_already_set();
    if (py::len(body) != 1 || !named) return refused("Send {\"password\": \"...\"} and nothing else.");
    py::object value = py::reinterpret_borrow<py::object>(body)[name];
    if (PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > 0) return accepted(value);
    return refused("password must be text, and not empty.");
}

// ---------------------------------------------------------------------------------------------
// form_data, invalid, live

// The decimal texts of the small numbers that keys and billing days are, made once each.
PyObject* small_numbers[1024];

// The text form of a value: the str itself, an integer's decimal digits, str() of anything else.
py::object text_form(py::handle v) {
    PyObject* o = v.ptr();
    if (PyUnicode_CheckExact(o)) return py::reinterpret_borrow<py::object>(o);
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        long n = PyLong_AsLongAndOverflow(o, &overflow);
        if (!overflow && n >= 0 && n < 1024) {
            PyObject*& cached = small_numbers[n];
            if (!cached && !(cached = PyObject_Str(o))) throw py::error_already_set();
            return py::reinterpret_borrow<py::object>(cached);
        }
    }
    return glue::steal(PyObject_Str(o));
}

// Which of the nine form keys `key` is (its index), or -1. The names made here are interned, and
// so are the keys `parse` makes for them: an interned str that is not one of them differs.
int slot_of(PyObject* key) {
    for (int i = 0; i < 9; ++i)
        if (key == T.keys[i]) return i;
    if (!PyUnicode_Check(key) || (PyUnicode_CheckExact(key) && PyUnicode_CHECK_INTERNED(key))) return -1;
    for (int i = 0; i < 9; ++i)
        if (PyUnicode_Compare(key, T.keys[i]) == 0) return i;
    if (PyErr_Occurred()) throw py::error_already_set();
    return -1;
}

// The form data being built: the nine keys' texts, then other keys in the order first met (a
// few fit in place; more go to the heap).
struct FormData {
    py::object slots[9];
    std::array<std::pair<py::object, py::object>, 8> local;
    std::size_t count = 0;
    std::vector<std::pair<py::object, py::object>> more;

    std::pair<py::object, py::object>& extra(std::size_t i) { return i < local.size() ? local[i] : more[i - local.size()]; }

    void put(PyObject* key, py::object text) {
        int i = slot_of(key);
        if (i >= 0) {
            slots[i] = std::move(text);
            return;
        }
        for (std::size_t j = 0; j < count; ++j) {
            auto& [k, v] = extra(j);
            if (k.ptr() == key || glue::eq(k, key)) {
                v = std::move(text);
                return;
            }
        }
        std::pair<py::object, py::object> entry{py::reinterpret_borrow<py::object>(key), std::move(text)};
        if (count < local.size())
            local[count] = std::move(entry);
        else
            more.push_back(std::move(entry));
        ++count;
    }

    // Each entry of `values` (a mapping) in its order; None as the empty text when `none_is_empty`;
    // the key "plan" left out when `skip_plan`.
    void overlay(py::handle values, bool none_is_empty, bool skip_plan) {
        if (values.is_none()) return;
        auto one = [&](PyObject* key, PyObject* value) {
            if (skip_plan && slot_of(key) == 7) return;
            put(key, none_is_empty && value == Py_None ? py::reinterpret_borrow<py::object>(T.empty) : text_form(value));
        };
        if (PyDict_Check(values.ptr())) {
            PyObject *k, *v;
            Py_ssize_t pos = 0;
            while (PyDict_Next(values.ptr(), &pos, &k, &v)) one(k, v);
            return;
        }
        for (py::handle item : values.attr("items")()) {
            auto kv = glue::unpack(item, 2);
            one(kv[0].ptr(), kv[1].ptr());
        }
    }
};

py::object form_data(py::handle current, py::handle wanted, py::handle organization_pk, py::handle plan_pk) {
    FormData f;
    PyObject* starts[9] = {nullptr, T.empty, T.empty, T.empty, T.empty, T.active, T.one, T.empty, T.empty};
    for (int i = 1; i < 9; ++i) f.slots[i] = py::reinterpret_borrow<py::object>(starts[i]);
    f.slots[0] = text_form(organization_pk);
    f.overlay(current, true, false);
    f.overlay(wanted, false, true);
    f.slots[7] = text_form(plan_pk);
    py::object data = new_dict(9 + static_cast<Py_ssize_t>(f.count));
    for (int i = 0; i < 9; ++i)
        if (PyDict_SetItem(data.ptr(), T.keys[i], f.slots[i].ptr()) < 0) throw py::error_already_set();
    for (std::size_t j = 0; j < f.count; ++j) {
        auto& [k, v] = f.extra(j);
        if (PyDict_SetItem(data.ptr(), k.ptr(), v.ptr()) < 0) throw py::error_already_set();
    }
    return data;
}

py::object invalid(py::handle errors) {
    py::dict fields;
    for (py::handle name : sorted(errors)) {
        py::object key = py::reinterpret_borrow<py::object>(name);
        if (glue::eq(name, py::handle(T.all))) key = py::reinterpret_borrow<py::object>(T.request);
        fields[key] = py::list(py::reinterpret_borrow<py::object>(errors)[name]);
    }
    py::list parts;
    for (auto [name, messages] : fields) {
        py::list texts;
        for (py::handle m : messages) texts.append(py::str(m));
        parts.append(py::str(name) + py::str(": ") + py::str(" ").attr("join")(texts));
    }
    py::object message = py::str("Not saved. ") + py::str("; ").attr("join")(parts);
    py::dict error("code"_a = "invalid", "message"_a = message, "fields"_a = fields);
    return py::make_tuple(400, py::dict("error"_a = error));
}

py::object live(py::handle notices) {
    py::list out;
    for (py::handle notice : notices) {
        auto pair = glue::unpack(notice, 2);
        out.append(py::dict("ok"_a = py::bool_(glue::truthy(pair[0])), "message"_a = pair[1]));
    }
    return out;
}

}  // namespace

GLUE_MODULE(m) {
    m.doc() = "The request-side rules of the API's subscriber writes.";
    T.empty = text("");
    T.active = text("active");
    T.one = text("1");
    T.plan = text("plan");
    T.request = text("request");
    T.all = text("__all__");
    const char* keys[9] = {"organization", "username", "full_name", "email", "phone",
                           "status",       "billing_day", "plan",   "password"};
    for (int i = 0; i < 9; ++i) T.known[i] = T.keys[i] = text(keys[i]);
    for (int i = 0; i < 3; ++i) T.known[9 + i] = text(api::kStatuses[i]);
    for (PyObject* k : T.known) {
        auto n = PyUnicode_GET_LENGTH(k);
        T.by_length[n][T.count_by_length[n]++] = k;
    }

    py::tuple text_fields(api::kText.size());
    for (std::size_t i = 0; i < api::kText.size(); ++i) text_fields[i] = py::str(std::string(api::kText[i]));
    m.attr("TEXT") = text_fields;
    m.attr("FIELDS") = text_fields + py::make_tuple("billing_day");
    py::tuple statuses(api::kStatuses.size());
    for (std::size_t i = 0; i < api::kStatuses.size(); ++i) statuses[i] = py::str(std::string(api::kStatuses[i]));
    m.attr("STATUSES") = statuses;

    using glue::fast::def;
    def<&parse>(m, "parse(raw, content_type)",
                "(the body as a mapping, None) or (None, refusal): JSON sent as application/json, an object.");
    def<&changes>(m, "changes(body, creating)",
                  "(a copy of body, None) or (None, refusal) under the field rules of a create or a change.");
    def<&password>(m, "password(body)", "(the new password, None) or (None, refusal).");
    def<&form_data>(m, "form_data(current, wanted, organization_pk, plan_pk)", "The subscriber form's data (text values).");
    def<&invalid>(m, "invalid(errors)", "(400, the refusal body).");
    def<&live>(m, "live(notices)", "The list of {ok, message}.");
}
