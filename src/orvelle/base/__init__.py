"""Base layer of the orvelle IO-Link package: the utility module ``Marrowby`` and the driver
module ``_Kestrine``."""
