// The HTTP API's documentation page and the download of its OpenAPI document, for signed-in
// staff. Both take their content from the host's catalogue (apps.api.spec) and the key layer's
// constants (apps.api.keys), read at every request.
//
// The API's base is the absolute address of "api/v1/" under the site's script prefix, as the
// request reached the system (scheme and host), so that the example commands and the document's
// server stay right behind a proxy and when the site is served under a path. The example
// commands name the staff member's Organization's first plan by name, so that they can be run as
// they stand, or the catalogue's placeholder, which the page explains, while it has no plan.
#include <glue/glue.hpp>
#include <glue/module.hpp>

namespace {
using namespace pybind11::literals;

glue::Lazy login_required{"django.contrib.auth.decorators:login_required"};
glue::Lazy render{"django.shortcuts:render"};
glue::Lazy HttpResponse{"django.http:HttpResponse"};
glue::Lazy json_dumps{"json:dumps"};
glue::Lazy get_script_prefix{"django.urls:get_script_prefix"};
glue::Late spec{"apps.api.spec"};
glue::Late get_organization{"apps.accounts.permissions:get_organization"};
glue::Late Plan{"apps.subscribers.models:Plan"};
glue::Late keys{"apps.api.keys"};

const char* const kTemplate = "api/docs.html";
const char* const kDownload = "attachment; filename=\"quorvane-openapi.json\"";

py::object _base(py::object request) {
    return request.attr("build_absolute_uri")(get_script_prefix() + py::str("api/v1/"));
}

// An endpoint of the catalogue as the page shows it: its own keys, its example command, and a
// row (name, type, meaning, required) per field of its body.
py::dict endpoint_row(py::handle entry, py::handle base, py::handle fields, py::handle plan) {
    py::dict row;
    for (py::handle key : entry) row[key] = entry[key];
    row["curl"] = spec.attr("curl")(entry, base, plan);
    py::object body = entry.attr("get")("body", py::tuple());
    py::object required = entry.attr("get")("required", py::tuple());
    py::list body_fields;
    for (py::handle name : body) {
        py::object field = fields[name];
        int needed = PySequence_Contains(required.ptr(), name.ptr());
        if (needed < 0) throw py::error_already_set();
        body_fields.append(py::make_tuple(name, glue::item(field, 0), glue::item(field, 1), py::bool_(needed != 0)));
    }
    row["body_fields"] = body_fields;
    return row;
}

// The name of the Organization's first plan by name, or None.
py::object first_plan(py::handle request) {
    py::object org = get_organization(request);
    if (org.is_none()) return py::none();
    return glue::objects(Plan)
        .attr("filter")("organization"_a = org)
        .attr("order_by")("name", "pk")
        .attr("values_list")("name", "flat"_a = true)
        .attr("first")();
}

py::object docs(py::object request) {
    py::object base = _base(request);
    py::object fields = spec.attr("SUBSCRIBER_FIELDS");
    py::object plan = first_plan(request);
    py::object example_plan = plan.is_none() ? py::object(spec.attr("PLAN_PLACEHOLDER")) : plan;
    py::list endpoints;
    for (py::handle entry : spec.attr("ENDPOINTS")) endpoints.append(endpoint_row(entry, base, fields, example_plan));
    py::list errors;
    py::object messages = keys.attr("MESSAGES");
    for (py::handle pair : spec.attr("ERRORS")) {
        auto code_text = glue::unpack(pair, 2);
        py::object status = glue::eq(code_text[0], py::str("invalid")) ? spec.attr("INVALID_STATUS")
                                                                       : glue::item(messages[code_text[0]], 0);
        errors.append(py::make_tuple(code_text[0], status, code_text[1]));
    }
    py::dict context("base"_a = base, "endpoints"_a = endpoints, "errors"_a = errors, "notes"_a = spec.attr("NOTES"),
                     "limit"_a = keys.attr("LIMIT_PER_MINUTE"), "example_plan"_a = example_plan,
                     "plan_placeholder"_a = plan.is_none());
    return render(request, kTemplate, context);
}

py::object openapi(py::object request) {
    py::object text = json_dumps(spec.attr("openapi")(_base(request)), "indent"_a = 2);
    py::object response = HttpResponse(text, "content_type"_a = "application/json");
    response["Content-Disposition"] = kDownload;
    return response;
}

}  // namespace

GLUE_MODULE(m) {
    m.doc() = "The HTTP API's documentation page and OpenAPI download.";
    m.def("_base", &_base, "request"_a, "The absolute address of the API for a request.");
    glue::def_decorated(m, "docs", {login_required}, &docs, "request"_a);
    glue::def_decorated(m, "openapi", {login_required}, &openapi, "request"_a);
}
