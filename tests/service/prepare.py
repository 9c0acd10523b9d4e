"""The factor answers of the local service as the prepared-data builder meets them.

    ep = install(svc, market, today=...)          # the query endpoints
    sw = install_builder_faults(svc)              # then the builder's switches
    sw.cut_batched = True                         # cut the batched request's connection
    sw.omit_from_batch = "Open"                   # leave one name out of a batched answer
    sw.drop_ukey = True                           # answer factors without the "ukey" column
    sw.empty_name = "rq_index_components_new_932000.INDX"   # one name always without rows
    sw.batched_status = 500                       # the batched request fails with that status

A batched request is a factor request that names more than one factor; a
single read names one. The switches only reshape the answer the market gives;
the service's own checks and the allowance stay as they are.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional

import pyarrow as pa
import pyarrow.compute as pc

from .endpoints import PREFIX, MarketEndpoints
from .server import LocalService, Request, ServiceError, StreamAnswer, error_body

FACTOR_STREAM = PREFIX + "/factors/stream"
COMPOSITE_STREAM = PREFIX + "/composite/stream"


@dataclass
class BuilderFaults:
    cut_batched: bool = False
    omit_from_batch: Optional[str] = None
    drop_ukey: bool = False
    empty_name: Optional[str] = None
    batched_status: Optional[int] = None


def factor_names(req: Request) -> list:
    """The factor list a recorded factor request asked for."""
    body = req.json or {}
    names = body.get("factor")
    return list(names) if isinstance(names, list) else []


def is_batched(req: Request) -> bool:
    return req.path == FACTOR_STREAM and len(factor_names(req)) > 1


def _without(table: pa.Table, name: str) -> pa.Table:
    return table.filter(pc.not_equal(table.column("factor"), name))


def install_builder_faults(svc: LocalService) -> BuilderFaults:
    """Wrap the factor stream of a service set up by `endpoints.install` with the switches."""
    ep: MarketEndpoints = svc.state["endpoints"]
    faults = BuilderFaults()

    def factor_stream(req: Request) -> StreamAnswer:
        batched = len(factor_names(req)) > 1
        if batched and faults.batched_status is not None:
            raise ServiceError(faults.batched_status,
                               error_body("INTERNAL", "批量因子查询失败"))
        answer = ep.factor_stream(req)
        table = answer.data
        if batched and faults.omit_from_batch is not None:
            table = _without(table, faults.omit_from_batch)
        if faults.empty_name is not None:
            table = _without(table, faults.empty_name)
        if faults.drop_ukey:
            table = table.drop_columns(["ukey"])
        answer.data = table
        if batched and faults.cut_batched:
            # headers and part of the body, then the connection is gone
            answer.batch_rows = max(1, table.num_rows // 8)
            answer.cut_after = 64
        return answer

    svc.add_route("POST", FACTOR_STREAM, factor_stream)
    svc.state["builder_faults"] = faults
    return faults


__all__ = ["BuilderFaults", "COMPOSITE_STREAM", "FACTOR_STREAM", "factor_names",
           "install_builder_faults", "is_batched"]
