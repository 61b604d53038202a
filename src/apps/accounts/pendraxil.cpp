// The follow-on address after sign-in: the one that came with the request when the framework
// finds it safe to redirect to (a relative address, or one naming the request's own host, and
// over HTTPS only an https one), else the page's fallback.
//
// An address holding a control character (C0 or DEL) or white space at either end is refused
// before the framework is asked: browsers drop tabs and line breaks from URLs, so "/\t/evil.example/"
// passes the framework's test as a path and then means "//evil.example/" once it stands in a
// link, a form action or a refresh.
#include <glue/glue.hpp>

#include <glue/module.hpp>

namespace {

using namespace pybind11::literals;

glue::Lazy url_has_allowed_host_and_scheme{"django.utils.http:url_has_allowed_host_and_scheme"};

bool unsafe_text(py::handle url) {
    PyObject* s = url.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    if (n > 0 && (Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, 0)) || Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, n - 1))))
        return true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

py::object safe_next(py::object request, py::object url, py::object fallback) {
    if (!glue::truthy(url)) return fallback;
    if (PyUnicode_Check(url.ptr()) && unsafe_text(url)) return fallback;
    py::object host = request.attr("get_host")();
    py::object secure = request.attr("is_secure")();
    py::set hosts;
    hosts.add(host);
    if (glue::truthy(url_has_allowed_host_and_scheme(url, "allowed_hosts"_a = hosts, "require_https"_a = secure)))
        return url;
    return fallback;
}

}  // namespace

GLUE_MODULE(m) {
    m.doc() = "The safe follow-on address after sign-in.";
    m.def("safe_next", &safe_next, "request"_a, "url"_a, "fallback"_a,
          "`url` when it is safe to redirect to from this request (same host; https kept on a secure "
          "request), else `fallback`.");
}
