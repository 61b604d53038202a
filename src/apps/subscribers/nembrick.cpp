// The staff pages of voucher batches: list, create, detail with a count per state, the
// printable sheet and the CSV download. Every page works within the signed-in staff member's
// Organization, and only when that Organization has vouchers switched on; for anyone else the
// pages do not exist (404).
//
// The CSV gives codes and passwords exactly as stored (they are logins); the plan name, free
// staff text, goes through the audit CSV's formula guard so a spreadsheet never runs it.
#include <glue/glue.hpp>
#include <glue/pages.hpp>

namespace {
using namespace pybind11::literals;

namespace pages = glue::pages;

glue::Lazy login_required{"django.contrib.auth.decorators:login_required"};
glue::Lazy Http404{"django.http:Http404"};
glue::Lazy HttpResponse{"django.http:HttpResponse"};
glue::Lazy get_object_or_404{"django.shortcuts:get_object_or_404"};
glue::Lazy redirect{"django.shortcuts:redirect"};
glue::Lazy csv{"csv"};
glue::Late get_organization{"apps.accounts.permissions:get_organization"};
glue::Late write_required{"apps.accounts.permissions:write_required"};
glue::Late Voucher{"apps.subscribers.models:Voucher"};
glue::Late VoucherBatch{"apps.subscribers.models:VoucherBatch"};
glue::Late VoucherBatchForm{"apps.subscribers.forms:VoucherBatchForm"};
glue::Late csv_cell{"apps.audit.changes:csv_cell"};
// The name this module publishes (tests replace it), and its own guard.
glue::Late render{":render"};
glue::Late own_require_vouchers{":_require_vouchers"};

void require_vouchers(py::object org) {
    if (!glue::truthy(org) || !glue::truthy(org.attr("vouchers_enabled")))
        glue::raise(Http404, py::str("Vouchers are not enabled for this organization."));
}

// The opening steps of every page: the current Organization, and the guard.
py::object current_org(py::handle request) {
    py::object org = get_organization(request);
    own_require_vouchers(org);
    return org;
}

py::object batch_of(py::handle org, py::handle pk) {
    return get_object_or_404(VoucherBatch, "pk"_a = pk, "organization"_a = org);
}

py::object batch_list(py::object request) {
    py::object org = current_org(request);
    py::object batches = glue::objects(VoucherBatch)
                             .attr("filter")("organization"_a = org)
                             .attr("select_related")("plan")
                             .attr("order_by")("-created_at");
    return render(request, "subscribers/voucher_batch_list.html",
                  py::dict("organization"_a = org, "batches"_a = batches));
}

py::object batch_create(py::object request) {
    py::object org = current_org(request);
    return pages::form_page(
        request, [&](py::object data) { return VoucherBatchForm(data, "organization"_a = org); },
        [&](py::object form) {
            // The batch, its vouchers with their RADIUS rows and the audit entry are one
            // transaction: a worker that dies part-way leaves no batch without its vouchers.
            py::object batch, name;
            py::size_t n = 0;
            glue::atomic([&] {
                batch = pages::save_form(form, "organization", org);
                n = py::len(batch.attr("generate")());
                name = batch.attr("name");
                pages::audit(request, org, py::str("voucher_batch.created"), name,
                             glue::pct("Created voucher batch %s (%d codes) on plan %s", name, n,
                                       batch.attr("plan").attr("name")));
            });
            glue::messages::success(request, glue::pct("Batch \"%s\" created with %d vouchers.", name, n));
            return redirect("voucher-batch-detail", batch.attr("pk"));
        },
        [&](py::object form) {
            return render(request, "subscribers/voucher_batch_form.html",
                          py::dict("form"_a = form, "organization"_a = org));
        });
}

py::object batch_detail(py::object request, py::object pk) {
    py::object org = current_org(request);
    py::object batch = batch_of(org, pk);
    py::object vouchers = batch.attr("vouchers").attr("order_by")("code");
    py::dict counts, labels;
    for (py::handle choice : Voucher.attr("State").attr("choices")) {
        counts[glue::item(choice, 1)] = py::int_(0);
        labels[glue::item(choice, 0)] = glue::item(choice, 1);
    }
    // One pass over the query fills its cache; the page shows the same fetched list.
    for (py::handle v : vouchers) {
        py::object label = labels[v.attr("state")];
        counts[label] = py::object(counts[label]) + py::int_(1);
    }
    return render(request, "subscribers/voucher_batch_detail.html",
                  py::dict("organization"_a = org, "batch"_a = batch, "vouchers"_a = vouchers, "counts"_a = counts));
}

py::object sheet(py::object request, py::object pk) {
    py::object org = current_org(request);
    py::object batch = batch_of(org, pk);
    return render(request, "subscribers/voucher_sheet.html",
                  py::dict("organization"_a = org, "batch"_a = batch,
                           "vouchers"_a = batch.attr("vouchers").attr("order_by")("code")));
}

py::object sheet_csv(py::object request, py::object pk) {
    py::object org = current_org(request);
    py::object batch = batch_of(org, pk);
    py::object response = HttpResponse("content_type"_a = "text/csv");
    response[py::str("Content-Disposition")] =
        glue::pct("attachment; filename=\"%s\"", glue::pct("vouchers-batch-%s.csv", batch.attr("pk")));
    py::object writer = csv.attr("writer")(response);
    writer.attr("writerow")(py::make_tuple("code", "password", "plan", "state"));
    py::object plan = csv_cell(batch.attr("plan").attr("name"));
    for (py::handle v : batch.attr("vouchers").attr("order_by")("code"))
        writer.attr("writerow")(py::make_tuple(v.attr("code"), v.attr("password"), plan, v.attr("state")));
    return response;
}

}  // namespace

#include <glue/module.hpp>

GLUE_MODULE(m) {
    glue::publish(m, {{"render", "django.shortcuts:render"}});
    glue::load(login_required, Http404, HttpResponse, get_object_or_404, redirect, csv, get_organization,
               write_required, Voucher, VoucherBatch, VoucherBatchForm);

    m.def("_require_vouchers", &require_vouchers, "org"_a,
          "None for an Organization with vouchers on; otherwise Http404.");
    glue::def_decorated(m, "voucher_batch_list", {login_required}, &batch_list, "request"_a);
    glue::def_decorated(m, "voucher_batch_create", {write_required}, &batch_create, "request"_a);
    glue::def_decorated(m, "voucher_batch_detail", {login_required}, &batch_detail, "request"_a, "pk"_a);
    glue::def_decorated(m, "voucher_sheet", {login_required}, &sheet, "request"_a, "pk"_a);
    glue::def_decorated(m, "voucher_sheet_csv", {login_required}, &sheet_csv, "request"_a, "pk"_a);
}
