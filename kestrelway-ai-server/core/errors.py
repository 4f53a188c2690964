"""The one error type the routes turn into an HTTP answer."""


class ServiceError(Exception):
    """A refused request: the HTTP status and the message the client shows.

    Answered as a JSON object {"message": ...}, or as the bare text when
    `plain` is set (for callers that show the body as it is).
    """

    def __init__(self, status, message, plain=False):
        super().__init__(message)
        self.status = status
        self.message = message
        self.plain = plain
