"""The appended state-space model of MISO ARMAX models, one per CV, built through the toolkit's
conversion (quorvant) and appending (tt_ac, tt_bd): the model layout the pair models and the
low-order model files read."""

import numpy as np

from Qandrix.tools import vexmora


def appended(cvs):
    """(A, B, C, D, ORDS) of the CVs' (Apl, Bpl) models, appended in their order."""
    A = B = C = D = None
    for Apl, Bpl in cvs:
        a, b, c, d, _ = vexmora.quorvant(np.asarray(Apl, float), np.asarray(Bpl, float))
        c, d = c.reshape(1, -1), d.reshape(1, -1)
        if A is None:
            A, B, C, D = a, b, c, d
        else:
            A, C = vexmora.tt_ac(A, a), vexmora.tt_ac(C, c)
            B, D = vexmora.tt_bd(B, b), vexmora.tt_bd(D, d)
    ords = [max(len(Apl), np.shape(Bpl)[1]) - 1 for Apl, Bpl in cvs]
    return A, B, C, D, ords
