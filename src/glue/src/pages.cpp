#include <glue/pages.hpp>

using namespace pybind11::literals;

namespace glue::pages {

namespace {
Lazy Http404{"django.http:Http404"};
Lazy render{"django.shortcuts:render"};
Late get_organization{"apps.accounts.permissions:get_organization"};
Late record{"apps.audit.record"};
Late changes{"apps.audit.changes"};

py::object rows_of(py::handle model, py::handle org) {
    if (org.is_none()) return py::list();
    return objects(model).attr("filter")("organization"_a = org);
}
}  // namespace

py::object organization_or_404(py::handle request) {
    py::object org = get_organization(request);
    if (org.is_none()) raise(Http404, "No organization.");
    return org;
}

py::object list_page(py::handle request, const char* template_name, const char* rows, py::handle model) {
    py::object org = get_organization(request);
    py::dict context;
    context["organization"] = org;
    context[rows] = rows_of(model, org);
    return render(request, template_name, context);
}

py::object save_audited(py::handle request, py::handle org, py::handle form, const Audit& audit, py::handle before,
                        bool sync_to_radius) {
    return atomic([&] {
        py::object saved = form.attr("save")("commit"_a = false);
        saved.attr("organization") = org;
        saved.attr("save")();
        if (sync_to_radius) saved.attr("sync_to_radius")();
        py::object rec = record.get();
        py::object labels = rec.attr("labels_of")(form);
        py::object name = saved.attr("name");
        py::object rows, summary;
        if (before.is_none()) {
            rows = rec.attr("initial")(saved, labels);
            summary = changes.attr("summary")(audit.kind, name, py::list(), "created"_a = true);
        } else {
            rows = rec.attr("changed")(before, saved, labels);
            summary = changes.attr("summary")(audit.kind, name, rows);
        }
        rec.attr("record")(request, org, audit.event, name, summary, rows);
        return saved;
    });
}

void flash(py::handle request, py::handle outcome) {
    if (truthy(item(outcome, 0)))
        messages::success(request, item(outcome, 1));
    else
        messages::error(request, item(outcome, 1));
}

// ---------------------------------------------------------------------------------------------
// Pages of several parts

py::object organization_or_404(py::handle request, py::handle getter) {
    py::object org = getter(request);
    if (org.is_none()) raise(Http404, "No organization.");
    return org;
}

}  // namespace glue::pages
