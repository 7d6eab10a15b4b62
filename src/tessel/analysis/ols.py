"""Per-date cross-sectional regression residuals."""


def calc_residuals(endog, exog):
    raise NotImplementedError("calc_residuals")
