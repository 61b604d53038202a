"""gunicorn's settings for the application (quorvane.service starts gunicorn with this file).

No client chooses the script name. gunicorn takes SCRIPT_NAME from a request header, and the
application then sees its pages under whatever prefix the request named, so the header is
dropped before gunicorn reads the request (the pre_request hook: gunicorn 20, as Debian 12 has
it, takes the header from every client) and is no forwarded header either (gunicorn 22 and
later, which would take it from the addresses of --forwarded-allow-ips). The application is
served at the root of its site; the script name may only come from gunicorn's own environment.
"""

forwarder_headers = ""  # gunicorn 22 and later; earlier versions ignore the name


def pre_request(worker, req):
    req.headers = [(name, value) for name, value in req.headers if name != "SCRIPT_NAME"]
