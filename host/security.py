"""The Content-Security-Policy header on every response, from the CONTENT_SECURITY_POLICY setting.

The pages run no script of their own: the policy allows none, so markup that a fault let into a
page cannot run any. Styles are the pages' own inline ones and files of this site."""
from django.conf import settings


class ContentSecurityPolicyMiddleware:
    def __init__(self, get_response):
        self.get_response = get_response

    def __call__(self, request):
        response = self.get_response(request)
        policy = getattr(settings, "CONTENT_SECURITY_POLICY", "")
        if policy and "Content-Security-Policy" not in response:
            response["Content-Security-Policy"] = policy
        return response
