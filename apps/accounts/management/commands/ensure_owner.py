"""Makes sure an Organization with an owner account exists, for a first sign-in."""
import secrets

from django.contrib.auth import get_user_model
from django.core.management.base import BaseCommand
from django.db import transaction
from django.utils.text import slugify

from apps.accounts.models import Membership, Organization


class Command(BaseCommand):
    help = "Create an Organization and its owner account unless an owner already exists."

    def add_arguments(self, parser):
        parser.add_argument("--username", default="owner", help="user name of the owner account")
        parser.add_argument("--organization", default="Demo Organization", help="name of the Organization")

    def handle(self, *args, **options):
        existing = Membership.objects.filter(role=Membership.Role.OWNER).select_related("user", "organization").first()
        if existing is not None:
            self.stdout.write(
                'An owner exists: "%s" of %s.' % (existing.user.get_username(), existing.organization.name)
            )
            return
        users = get_user_model()
        name = options["organization"]
        password = secrets.token_urlsafe(12)
        with transaction.atomic():
            org, _ = Organization.objects.get_or_create(
                slug=slugify(name) or "organization", defaults={"name": name, "vouchers_enabled": True}
            )
            user = users.objects.filter(username=options["username"]).first()
            created = user is None
            if created:
                user = users.objects.create_user(username=options["username"], password=password)
            Membership.objects.update_or_create(
                user=user, organization=org, defaults={"role": Membership.Role.OWNER}
            )
        if created:
            # Shown once; only its hash is stored.
            self.stdout.write(
                'Created owner "%s" of %s with the password: %s' % (user.get_username(), org.name, password)
            )
        else:
            self.stdout.write('Made "%s" the owner of %s.' % (user.get_username(), org.name))
