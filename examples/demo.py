"""What pelmo can do so far."""

import pelmo
from pelmo import pelmo_rs

print("pelmo imported:", pelmo_rs.__doc__)
