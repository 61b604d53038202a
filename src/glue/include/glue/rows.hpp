// What the periodic checks share beyond their skeleton (glue/periodic.hpp): the records of a run
// read as plain rows, full records made from a row only where a change needs one, and the audit
// entry of a change the system made.
//
// Most records a run visits are only looked at, and one full record (with the records it hangs
// from) costs more than the database's own work on its row. The query stays the one query with
// the related records joined (its select_related), read with values_list: each row holds the
// first model's columns under their attribute names, then each related model's, as the joined
// records would hold them.
//
//   glue::Late RealVoucher{"apps.subscribers.models:Voucher"}, RealBatch{...}, RealPlan{...};
//   const glue::JoinedRows kRows{{"", &RealVoucher}, {"batch", &RealBatch}, {"batch__plan", &RealPlan}};
//
//   std::optional<py::list> rows = kRows.read(query);   // std::nullopt: not a query set of Voucher
//   py::object code = item of the row at kRows.index(0, "code");
//   py::object voucher = kRows.records(db, row);         // voucher, voucher.batch, voucher.batch.plan
#pragma once

#include <glue/glue.hpp>

#include <optional>

namespace glue __attribute__((visibility("hidden"))) {

// The attribute names of a model's concrete fields, in their order: the columns that the model's
// from_db takes, and that values_list reads under these names.
py::tuple attnames(py::handle model);

class JoinedRows {
public:
    struct Part {
        const char* path;   // the foreign-key path from the first model ("batch__plan"); "" for it
        const Late* model;  // its model (the real record class, not a name tests replace)
    };

    // Constant-initialised, like a Lazy: the models' fields are read on first use and kept.
    constexpr JoinedRows(Part first, Part second = {}, Part third = {}) : parts_{first, second, third} {}
    JoinedRows(const JoinedRows&) = delete;
    JoinedRows& operator=(const JoinedRows&) = delete;

    // The rows of `query` (one tuple of every part's columns each), or std::nullopt when it is no
    // query set of the first model (a list of records that a test or the host hands over: the
    // caller then takes the records as they are).
    std::optional<py::list> read(py::handle query) const;

    // Where part `part`'s column `field` stands in a row; where its primary key stands.
    Py_ssize_t index(std::size_t part, const char* field) const;
    Py_ssize_t key(std::size_t part) const;
    // The first column of part `part` and how many it has; its field names.
    Py_ssize_t start(std::size_t part) const;
    Py_ssize_t width(std::size_t part) const;
    py::tuple fields(std::size_t part) const;

    // The record of part `part` made from its own values (its slice of a row, in fields() order).
    py::object record(py::handle db, std::size_t part, py::handle values) const;
    // The full record of a row from database `db`: each part's record made from its slice and set
    // on the record it hangs from (voucher.batch, then voucher.batch.plan), as the query with
    // select_related would have made them.
    py::object records(py::handle db, py::handle row) const;

    // Reads the models' fields now (a module that needs them calls it when it loads).
    void load() const { prepare(); }

private:
    static constexpr std::size_t kParts = 3;
    void prepare() const;
    std::size_t parts() const;
    Part parts_[kParts];
    // Made on first use and kept for good (leaked on purpose, like a Lazy's object).
    mutable PyObject* fields_[kParts] = {};
    mutable Py_ssize_t start_[kParts + 1] = {};
    mutable PyObject* columns_ = nullptr;  // the values_list names: "code", ..., "batch__plan__name"
};

// The audit entry of a change the system made on its own (a periodic check): the host's
// record(None, org, action, target, summary, actor=actor, actor_kind=AuditEvent.ActorKind.SYSTEM).
void audit_as_system(py::handle org, py::handle action, py::handle target, py::handle summary, py::handle actor);

}  // namespace glue
