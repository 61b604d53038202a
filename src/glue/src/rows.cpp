/*
 * Reads a model together with its joined models through one values_list query, then rebuilds
 * linked instances from the flat rows. prepare works out the column names and each part's offset
 * on first use, and the other readers rely on that layout. read returns the raw tuples, index and
 * key find positions in them, and records turns one tuple into objects. audit_as_system stands
 * apart and records an event that has no request.
 */
#include <glue/rows.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

using namespace pybind11::literals;

namespace glue {

namespace {
Late record{"apps.audit.record"};
Late AuditEvent{"apps.audit.models:AuditEvent"};
}  // namespace

// attname is the stored column's attribute, such as "plan_id" for a foreign key "plan", so reading
// it needs no related object.
py::tuple attnames(py::handle model) {
    py::list names;
    for (py::handle f : model.attr("_meta").attr("concrete_fields")) names.append(f.attr("attname"));
    return py::tuple(names);
}

// The first entry without a model ends the list, so used entries must be contiguous from 0.
std::size_t JoinedRows::parts() const {
    std::size_t n = 0;
    while (n < kParts && parts_[n].model) ++n;
    return n;
}

void JoinedRows::prepare() const {
    // columns_ doubles as the "done" mark. It is set last, so a failure on the way leaves it unset
    // and the next call starts again.
    if (columns_) return;
    const std::size_t n = parts();
    py::list columns;
    Py_ssize_t at = 0;
    // With 3 fields in part 0 (empty path) and 2 in part 1 (path "plan"), start_ becomes 0, 3, 5
    // and the last two columns begin with "plan__".
    for (std::size_t i = 0; i < n; ++i) {
        py::tuple names = attnames(parts_[i].model->get());
        std::string prefix = *parts_[i].path ? std::string(parts_[i].path) + "__" : std::string();
        for (py::handle name : names) columns.append(py::str(prefix) + py::str(name));
        start_[i] = at;
        at += py::len(names);
        // release() keeps the reference alive beyond this function; fields() later borrows it.
        fields_[i] = names.release().ptr();
    }
    // The extra end offset lets width() subtract neighbours for the last part too.
    start_[n] = at;
    columns_ = py::tuple(columns).release().ptr();
}

// Returns nullopt for an object without values_list or for a different model; the test is
// identity, so a subclass is declined as well.
std::optional<py::list> JoinedRows::read(py::handle query) const {
    if (!PyObject_HasAttrString(query.ptr(), "values_list") ||
        !getattr_or(query, "model").is(parts_[0].model->get()))
        return std::nullopt;
    prepare();
    const Py_ssize_t width = start_[parts()];
    py::list rows(query.attr("values_list")(*py::reinterpret_borrow<py::tuple>(columns_)));
    for (py::handle row : rows) {
        // PyTuple_GET_SIZE does no type check, so the tuple test must come first.
        if (!PyTuple_Check(row.ptr()) || PyTuple_GET_SIZE(row.ptr()) != width)
            throw py::value_error("unexpected row of " + glue::str(parts_[0].model->get().attr("__name__")));
    }
    return rows;
}

// The result is a position in the whole joined row: the second field of a part starting at 3 is 4.
Py_ssize_t JoinedRows::index(std::size_t part, const char* field) const {
    Py_ssize_t i = start(part);
    for (py::handle name : fields(part)) {
        if (eq(name, py::str(field))) return i;
        ++i;
    }
    throw py::key_error(std::string("no column ") + field);
}

Py_ssize_t JoinedRows::key(std::size_t part) const {
    py::object pk = parts_[part].model->get().attr("_meta").attr("pk").attr("attname");
    return index(part, glue::str(pk).c_str());
}

Py_ssize_t JoinedRows::start(std::size_t part) const {
    prepare();
    return start_[part];
}

Py_ssize_t JoinedRows::width(std::size_t part) const {
    prepare();
    return start_[part + 1] - start_[part];
}

py::tuple JoinedRows::fields(std::size_t part) const {
    prepare();
    return py::reinterpret_borrow<py::tuple>(fields_[part]);
}

py::object JoinedRows::record(py::handle db, std::size_t part, py::handle values) const {
    // Django's from_db marks the instance as loaded from `db`, so a later save updates the row.
    return parts_[part].model->attr("from_db")(db, fields(part), values);
}

py::object JoinedRows::records(py::handle db, py::handle row) const {
    py::tuple t = py::reinterpret_borrow<py::tuple>(row);
    const std::size_t n = parts();
    py::object made[kParts];
    for (std::size_t i = 0; i < n; ++i) {
        made[i] = record(db, i, t[py::slice(start(i), start(i) + width(i), 1)]);
        if (i == 0) continue;
        // Set on the record it hangs from: the part whose path is this one's without its last step.
        std::string_view path = parts_[i].path;
        // "site__router" splits into parent "site" and name "router"; "plan" has parent "", which
        // matches a root with an empty path. The search covers earlier parts, so a parent must be
        // listed before its children.
        std::size_t cut = path.rfind("__");
        std::string_view parent = cut == std::string_view::npos ? std::string_view() : path.substr(0, cut);
        std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 2);
        for (std::size_t j = 0; j < i; ++j) {
            if (parent == parts_[j].path) {
                made[j].attr(py::str(std::string(name))) = made[i];
                break;
            }
        }
    }
    return made[0];
}

void audit_as_system(py::handle org, py::handle action, py::handle target, py::handle summary, py::handle actor) {
    record.attr("record")(py::none(), org, action, target, summary, "actor"_a = actor,
                          "actor_kind"_a = AuditEvent.attr("ActorKind").attr("SYSTEM"));
}

}  // namespace glue
