"""The home a controller starts in: its ID file and version, in a folder no
other user can change (the controller refuses any other)."""
import os


def make_home(path, device_id, version):
    os.makedirs(path)
    os.chmod(path, 0o755)
    with open(os.path.join(path, "Deviceld.txt"), "w") as f:
        f.write(device_id + "\n")
    with open(os.path.join(path, "version.conf"), "w") as f:
        f.write(version + "\n")
