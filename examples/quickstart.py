"""vek quick start."""
import vek

print(f"vek {vek.__version__} ({vek._build_profile})")
